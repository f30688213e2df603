// The flows shared by the eight programs: the smoothing command frame and the
// semigroup demonstration. Each program's main checks its argument count,
// converts its arguments in command-line order and hands over to one of
// these.
//
// Program-level failures are written on standard error as one line that
// begins with "Fatal error: " and end the run with status 1; everything taken
// so far is released first.
#ifndef SCALON_SCALON_CLI_H
#define SCALON_SCALON_CLI_H

#include <scalon/lib_scalon.h>

// Smoothing command: read in_name as a grey plane, smooth it once, write it
// to out_name. Returns the exit status: 0 after a complete run, 1 after a
// failure (unreadable input, memory, refused parameters, failed write).
int scalon_smoothing_command(scalon_method method, const char *in_name,
                             const char *out_name, float sigma, int k,
                             float gamma);

// Semigroup demonstration: one smoothing with float(sigma*sqrt(float(n))) and
// n successive smoothings with sigma, written to LABEL_direct.png,
// LABEL_iter.png and LABEL_diff.png (the rescaled difference), then the line
// "RMSE = %g \n" on standard output. n_text is the N argument as given,
// read as atoi reads it (scalon_parse_int); a count outside int or below 1
// is refused with a message before anything is read. The three files are encoded at
// the same time; each is complete or absent. Returns the exit status: 0, or
// 1 after a failure (the RMSE line is still printed when only writes failed).
int scalon_semigroup_demo(scalon_method method, const char *in_name,
                          const char *label, float sigma, int k, float gamma,
                          const char *n_text);

// Both flows: an input that cannot be read ends the run with "Fatal error:
// File "NAME" not found.", or "Fatal error: not enough memory to read
// "NAME"." when memory ran out while reading (not in the Lindeberg
// demonstration, whose message is the first for every unreadable input); a
// write that fails for
// memory says "Fatal error: not enough memory to write "NAME".", any other
// "Fatal error: could not write "NAME".". A regular output file is
// replaced whole or not at all (see io_png.h); every signal whose default
// ends the process (those not ignored when the run started) removes the
// temporary file of a write in progress and then ends the process by the
// same signal: a closed pipe on standard output ends it by SIGPIPE (status
// 141 in the shell), as for other filters.

// Reads text as atoi does (leading blanks, one sign, the digits that
// follow; "3.9" reads 3, "1e3" 1, "abc" 0) but refuses, with false, a
// number outside int, for which atoi's result is undefined. *value is
// written only on success.
bool scalon_parse_int(const char *text, int *value);

// scalon_parse_int, or "Fatal error: NAME must be a whole number from
// -2147483648 to 2147483647, not "TEXT"." on standard error and false.
bool scalon_int_argument(const char *name, const char *text, int *value);

// The demonstrations' RMSE: scalon_rmse.
float rmse(const float *a, const float *b, int n);

// Writes "Fatal error: ", the formatted message and a newline on standard
// error, then exits with status 1.
[[noreturn]] void fatal_error(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));

// Writes "Fatal error: ", the formatted message and a newline on standard
// error and returns 1, for failures after which the caller still releases
// what it holds.
int report_failure(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
