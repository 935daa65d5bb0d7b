// Long edits at 1080p: the one-run plan against the segmented plan.
int main() { return 0; }
