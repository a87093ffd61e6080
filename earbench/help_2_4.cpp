// The tester's own lines of --help, linked beside the release 2.4 module.
extern "C" const char program_help[] =
    "This is release 2.4 of the tester. Release 2.3 (three rooms, no sample select room) is\n"
    "build/bin/earbench-2.3; tools/run.sh --release 2.3 [FOLDER] starts it.\n";

extern "C" const char program_version[] = "earbench 2.4";
