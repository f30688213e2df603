// Replays inputs through a fuzz target without libFuzzer: every file named on
// the command line, and every regular file in a folder named there (sorted by
// name, names beginning with '.' skipped), is read whole and passed once to
// LLVMFuzzerTestOneInput. A target reports a finding by aborting, so getting
// to the end means every input passed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

bool replay_file(const std::filesystem::path &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "replay: cannot open %s\n", path.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
  // An empty input still gets a valid pointer.
  static const std::uint8_t empty = 0;
  const auto *p = bytes.empty() ? &empty : reinterpret_cast<const std::uint8_t *>(bytes.data());
  LLVMFuzzerTestOneInput(p, bytes.size());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
    return 2;
  }
  std::size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto &e : std::filesystem::directory_iterator(arg, ec))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.')
          files.push_back(e.path());
      if (ec) {
        std::fprintf(stderr, "replay: cannot list %s\n", argv[i]);
        ok = false;
        continue;
      }
      std::sort(files.begin(), files.end());
      for (const auto &f : files) {
        ok = replay_file(f) && ok;
        ++count;
      }
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      ok = replay_file(arg) && ok;
      ++count;
    } else {
      std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
      ok = false;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return ok ? 0 : 1;
}
