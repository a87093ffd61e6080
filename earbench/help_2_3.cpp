// The tester's own lines of --help, linked beside the release 2.3 module.
extern "C" const char program_help[] =
    "This is release 2.3 of the tester: home, training and testing rooms; in column 0 of\n"
    "every room Up and Down change the sound and Start saves the log. Start it with\n"
    "tools/run.sh --release 2.3 [FOLDER]; build/bin/earbench is release 2.4.\n";

extern "C" const char program_version[] = "earbench 2.3";
