// The planes of one image smoothed for the scalon command (internal to it):
// every channel of every page as a plane of its own, alpha premultiplied.
#ifndef SCALON_CLI_CHANNELS_H
#define SCALON_CLI_CHANNELS_H

#include <scalon/image_file.h>

#include "cli/arguments.h"
#include "cli/batch.h"

namespace scalon_cmd {

// Smooths every channel of every page of `in` into `out`, which the caller
// has allocated with the same width, height, channels and pages (and the
// output's sample type). Each channel is taken as a float plane
// (scalon_image_get_plane), smoothed alone by the method's call with
// `threads` threads, and put back with the level rule of out's sample type
// (scalon_image_put_plane): a channel gives the same bits as the same plane
// given as a grey image. Alpha (the last of 2 or 4 channels) is smoothed
// so; unless plain_alpha, each colour plane is first premultiplied by the
// alpha as read (scalon_premultiply) and after its smoothing divided by the
// smoothed alpha (scalon_unpremultiply), so that no colour bleeds out of
// transparent pixels; with plain_alpha alpha is one more channel. The
// fraction done (planes done over planes, within a plane where the method
// reports its steps) goes to *shown. Returns true, or false with *error
// filled in (name: the input's name for the text).
bool smooth_image(const parameters &p, const scalon_image &in, scalon_image *out,
                  bool plain_alpha, int threads, file_progress *shown, const char *name,
                  scalon_error *error);

}  // namespace scalon_cmd

#endif
