// The PNG unfilter of the fast decoder (internal): the reconstruction of
// one row in place for filter types 0 (none) to 4 (Paeth).
#ifndef SCALON_PNG_UNFILTER_H
#define SCALON_PNG_UNFILTER_H

#include <cstddef>

namespace io_png_detail {

// Undoes filter type `filter` on row (n bytes, in place) with prior the
// unfiltered row above (n bytes of zeros for the first row); false for a
// filter type outside 0-4, the row then unspecified.
using io_png_unfilter = bool (*)(unsigned filter, unsigned char *row,
                                 const unsigned char *prior, std::size_t n);

// The unfilter for pixels of bpp bytes (1, 2, 3, 4, 6 or 8), null for any
// other size.
io_png_unfilter io_png_unfilter_for(unsigned bpp);

}  // namespace io_png_detail

#endif
