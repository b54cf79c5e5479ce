// Compiled once for each case in CMakeLists.txt, with PROBE_HEADER naming the header it reaches for.
#include PROBE_HEADER
