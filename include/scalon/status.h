// Why a call of the library was refused, and the record a call with an
// error record fills in. Shared by the smoothing methods (lib_scalon.h) and
// the image files (io_png.h, lib_io_scalon.h).
#ifndef SCALON_STATUS_H
#define SCALON_STATUS_H

// Marks the functions of the installed library's interface; everything else
// in the library is hidden from its users.
#if defined(SCALON_BUILDING) && defined(__GNUC__)
#define SCALON_API __attribute__((visibility("default")))
#else
#define SCALON_API
#endif

// Why a call was refused.
enum scalon_status {
  scalon_ok = 0,
  scalon_bad_sigma,           // sigma outside what the method accepts
  scalon_bad_gamma,           // gamma outside [0, 1] or not a number
  scalon_bad_size,            // w, h, a radius or a step count out of range
  scalon_no_memory,           // scratch memory could not be obtained
  scalon_no_plan,             // FFTW gave no plan
  // The file calls with an error record (io_png.h, lib_io_scalon.h):
  scalon_file_not_found,      // no file of that name (ENOENT)
  scalon_cannot_read,         // the file exists but cannot be opened or read
  scalon_not_png,             // not a PNG file, or a damaged or truncated one
  scalon_cannot_write,        // the output cannot be created, written or replaced
  scalon_cancelled            // the call's progress callback asked it to stop
};

// What a refused call says: the reason and the one line that the plain
// function writes on standard error, without its newline.
struct scalon_error {
  scalon_status status;
  char text[256];
};

#endif
