// scalon info: the size, channels, bit depth and value range of each file
// as scalon reads it, one line a file, or one JSON object a line.
#include "cli/batch.h"
#include "cli/commands.h"
#include "formats/image_files.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace scalon_cmd {

int run_info(const std::vector<std::string> &inputs, bool json) {
  int status = 0;
  for (const std::string &in : inputs) {
    scalon_error error{};
    image_header header{};
    int w = 0, h = 0;
    Plane plane(read_plane(in.c_str(), &w, &h, &header, &error));
    if (!plane) {
      std::fprintf(stderr, "scalon: %s\n", error.text);
      if (json) {
        std::string line = "{\"file\": ";
        json_string(&line, in);
        line += ", \"error\": ";
        json_string(&line, error.text);
        std::printf("%s}\n", line.c_str());
      }
      status = 1;
      continue;
    }
    const std::size_t n = scalon_plane_samples(w, h);
    float lo = INFINITY, hi = -INFINITY;
    std::size_t nan = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = plane.get()[i];
      if (std::isnan(v)) {
        ++nan;
        continue;
      }
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    const char *read_as = std::strcmp(header.sample, "float") == 0 ? "float32"
                          : header.full_precision                    ? "levels/65535"
                                                                     : "levels/255";
    if (json) {
      std::string line = "{\"file\": ";
      json_string(&line, in);
      line += ", \"kind\": \"" + std::string(header.kind) + "\", \"width\": " +
              std::to_string(w) + ", \"height\": " + std::to_string(h) +
              ", \"channels\": " + std::to_string(header.channels) + ", \"sample\": \"" +
              header.sample + "\", \"bits\": " + std::to_string(header.bits) +
              ", \"read_as\": \"" + read_as + "\", \"min\": " + json_real(n > nan ? lo : NAN) +
              ", \"max\": " + json_real(n > nan ? hi : NAN) + ", \"nan\": " + std::to_string(nan) +
              "}";
      std::printf("%s\n", line.c_str());
      continue;
    }
    std::printf("%s: %s %dx%d, %d channel%s (%s), %d bits, read as %s, values %s to %s", in.c_str(),
                header.kind, w, h, header.channels, header.channels == 1 ? "" : "s",
                header.sample, header.bits, read_as, real(lo).c_str(), real(hi).c_str());
    if (nan > 0) std::printf(", %zu not a number", nan);
    std::printf("\n");
  }
  if (std::fflush(stdout) != 0) status = 1;
  return status;
}

}  // namespace scalon_cmd
