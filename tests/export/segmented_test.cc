// Long timelines rendered in segments: the same frames as one run, and one export to the
// user (progress, cancel, failures).
#include <gtest/gtest.h>
