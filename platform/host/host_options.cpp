// The options of this run, which the start-up fills from the command line and the rest of the
// platform reads.
#include "host.h"

HostOptions host_options __attribute__((init_priority(101)));  // ready before the start-up runs
