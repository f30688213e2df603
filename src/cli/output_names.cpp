// Outputs compared by the files they are: see output_names.h.
#include "cli/output_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>

#include "cli/arguments.h"

namespace scalon_cmd {

namespace {

// The file a name leads to: an existing file (device and inode, entry
// empty), or an entry not there yet in an existing folder (the folder's
// device and inode, and the entry's name). A name whose folder cannot be
// found keeps its spelling as the entry, device and inode 0.
struct identity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string entry;
};

// Follows the symbolic links of the last component, as a write does (at
// most 40), to the path they end at, which need not exist.
std::string follow_links(std::string path) {
  for (int links = 0; links < 40; ++links) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t k = readlink(path.c_str(), &target[0], target.size());
    if (k < 0 || static_cast<std::size_t>(k) >= target.size()) break;
    target.resize(static_cast<std::size_t>(k));
    const std::size_t slash = path.find_last_of('/');
    path = target[0] == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
  }
  return path;
}

identity identify(const std::string &name) {
  identity id;
  const std::string path = follow_links(name);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
  }
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  id.entry = slash == std::string::npos ? path : path.substr(slash + 1);
  if (stat(folder.c_str(), &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  } else {
    id.entry = path;
  }
  return id;
}

// Whether the folder of an output ignores the case of names: a probe file
// made there and looked up with its letters' case swapped (removed at
// once; asked only for two new names that differ in case alone). A folder
// that takes no file cannot be written either: false.
bool folder_ignores_case(const std::string &output) {
  const std::string path = follow_links(output);
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string probe = (folder == "." ? std::string("./") : folder) + ".scalon-case-probe-XXXXXX";
  const int fd = mkstemp(&probe[0]);
  if (fd < 0) return false;
  close(fd);
  std::string swapped = probe;
  const std::size_t base = probe.find_last_of('/') + 1;
  for (std::size_t i = base; i < swapped.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(swapped[i]);
    swapped[i] = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
  }
  struct stat a, b;
  const bool folded = stat(probe.c_str(), &a) == 0 && stat(swapped.c_str(), &b) == 0 &&
                      a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  unlink(probe.c_str());
  return folded;
}

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

}  // namespace

void refuse_aliases(const std::vector<std::string> &inputs,
                    const std::vector<std::string> &outputs,
                    const std::vector<std::string> &sources) {
  // The same name twice first: the cheapest, and the commonest (two inputs
  // of one name from two folders into one -d).
  std::map<std::string, std::size_t> spelt;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i] == "-") continue;
    const auto seen = spelt.emplace(outputs[i], i);
    if (!seen.second)
      refuse_usage("two inputs would both be written to " + quoted(outputs[i]) + " (" +
                   quoted(sources[seen.first->second]) + " and " + quoted(sources[i]) + ").");
  }
  std::vector<identity> ids(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (outputs[i] != "-") ids[i] = identify(outputs[i]);
  // Existing files by device and inode, new entries by folder and name; new
  // entries that differ in case alone are one file in a folder that ignores
  // case.
  using key = std::pair<std::pair<dev_t, ino_t>, std::string>;
  std::map<key, std::size_t> files, folded;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i] == "-") continue;
    const identity &id = ids[i];
    const auto seen = files.emplace(key{{id.dev, id.ino}, id.entry}, i);
    std::size_t other = seen.first->second;
    if (seen.second && !id.entry.empty() && id.dev != 0) {
      std::string lower = id.entry;
      for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto near = folded.emplace(key{{id.dev, id.ino}, lower}, i);
      if (!near.second && folder_ignores_case(outputs[i])) other = near.first->second;
    }
    if (other != i)
      refuse_usage("the outputs " + quoted(outputs[other]) + " and " + quoted(outputs[i]) +
                   " are one file" +
                   (sources[other] != sources[i]
                        ? " (" + quoted(sources[other]) + " and " + quoted(sources[i]) +
                              " would both be written to it)."
                        : "."));
  }
  // An output that is one of the inputs, under any name.
  for (const std::string &in : inputs) {
    struct stat st;
    if (in == "-" || stat(in.c_str(), &st) != 0) continue;
    const auto hit = files.find(key{{st.st_dev, st.st_ino}, std::string()});
    if (hit != files.end())
      refuse_usage("the output " + quoted(outputs[hit->second]) + " is the input " + quoted(in) +
                   ".");
  }
}

}  // namespace scalon_cmd
