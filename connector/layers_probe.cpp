// Built only by the layering probes of connector/CMakeLists.txt, each time as a file of one
// layer including a header of a folder that layer may not use; a probe passes when that fails.
#include PROBE_HEADER
