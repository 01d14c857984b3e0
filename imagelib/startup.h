// Start-up: the library's own arguments, handled before the program's.
#pragma once

// The program defines these: its usage summary and its version.
extern const char pm_program_usage[];
extern const char pm_program_version[];

// Makes the process ready (binary standard streams, UTF-8 and expanded
// arguments on Windows: see pm_prepare_process; allocation failures
// through pm_error: see pm_catch_out_of_memory), then handles -help and
// -version (also --help, --version): prints the usage summary or the
// version on standard output and ends the program with status 0. Other
// arguments are left as they are.
void pnm_init(int* argc, char** argv);
