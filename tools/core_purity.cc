// Links every object of the pure core with the machine's calls wrapped (see CMakeLists.txt):
// a core file that opens a file, starts a process or reads the clock makes this fail to link.
int main() { return 0; }
