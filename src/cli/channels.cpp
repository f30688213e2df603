// The planes of one image smoothed: see channels.h.
#include "cli/channels.h"

#include <cstdio>
#include <cstdlib>

namespace scalon_cmd {

namespace {

// The fraction of one plane as a part of the image's planes.
class plane_progress final : public file_progress {
 public:
  plane_progress(file_progress *whole, int index, int planes)
      : whole_(whole), index_(index), planes_(planes) {}
  void set(double fraction) override {
    if (whole_ != nullptr) whole_->set((index_ + fraction) / planes_);
  }

 private:
  file_progress *whole_;
  int index_;
  int planes_;
};

Plane new_plane(std::size_t n) { return Plane(static_cast<float *>(std::malloc(n * sizeof(float)))); }

}  // namespace

bool smooth_image(const parameters &p, const scalon_image &in, scalon_image *out,
                  bool plain_alpha, int threads, file_progress *shown, const char *name,
                  scalon_error *error) {
  const int w = in.width, h = in.height;
  const std::size_t n = scalon_plane_samples(w, h);
  const bool premultiplied = !plain_alpha && (in.channels == 2 || in.channels == 4);
  const int alpha = in.channels - 1;
  // The plane read, its smoothing, and (premultiplied) alpha as read and
  // smoothed.
  Plane read_plane = new_plane(n), smoothed = new_plane(n);
  Plane alpha_read = premultiplied ? new_plane(n) : nullptr;
  Plane alpha_smoothed = premultiplied ? new_plane(n) : nullptr;
  if (!read_plane || !smoothed || (premultiplied && (!alpha_read || !alpha_smoothed))) {
    error->status = scalon_no_memory;
    std::snprintf(error->text, sizeof error->text, "could not smooth \"%.160s\": out of memory",
                  name);
    return false;
  }
  const int planes = in.pages * in.channels;
  for (int page = 0; page < in.pages; ++page) {
    // Alpha first where colour is premultiplied by it: colour needs alpha
    // as read and smoothed.
    if (premultiplied) {
      plane_progress part(shown, page * in.channels, planes);
      if (scalon_image_get_plane(&in, page, alpha, alpha_read.get(), error) != 0) return false;
      if (smooth_call(p, alpha_read.get(), alpha_smoothed.get(), w, h, p.sigma, threads, error,
                      &part) != 0)
        return refused_smoothing(error, name);
      if (scalon_image_put_plane(out, page, alpha, alpha_smoothed.get(), error) != 0) return false;
    }
    for (int c = 0; c < in.channels; ++c) {
      if (premultiplied && c == alpha) continue;
      plane_progress part(shown, page * in.channels + (premultiplied ? c + 1 : c), planes);
      if (scalon_image_get_plane(&in, page, c, read_plane.get(), error) != 0) return false;
      if (premultiplied) scalon_premultiply(read_plane.get(), alpha_read.get(), n);
      if (smooth_call(p, read_plane.get(), smoothed.get(), w, h, p.sigma, threads, error,
                      &part) != 0)
        return refused_smoothing(error, name);
      if (premultiplied) scalon_unpremultiply(smoothed.get(), alpha_smoothed.get(), n);
      if (scalon_image_put_plane(out, page, c, smoothed.get(), error) != 0) return false;
    }
    if (shown != nullptr) shown->set(static_cast<double>((page + 1) * in.channels) / planes);
  }
  return true;
}

}  // namespace scalon_cmd
