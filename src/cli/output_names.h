// The outputs of a run compared by the files they are, not by how they are
// spelt (internal to the command): two names are one file when, their
// symbolic links followed as a write follows them, they lead to the same
// existing file (the same device and inode: a hard link, "..", a link), or
// to the same new name in the same folder (the folder compared by device and
// inode too, its name's case ignored where the folder's file system ignores
// it).
#ifndef SCALON_CLI_OUTPUT_NAMES_H
#define SCALON_CLI_OUTPUT_NAMES_H

#include <string>
#include <vector>

namespace scalon_cmd {

// Refuses the command line (refuse_usage) before anything is written when
// two of the outputs are one file, or an output is one of the inputs:
//   two inputs would both be written to "OUT" ("IN1" and "IN2").
//   the outputs "OUT1" and "OUT2" are one file ("IN1" and "IN2" would both be
//   written to it; the parenthesis only when the inputs differ).
//   the output "OUT" is the input "IN".
// sources[i] is the input whose result goes to outputs[i]. Standard input
// and output ("-") are no file and are never compared.
void refuse_aliases(const std::vector<std::string> &inputs,
                    const std::vector<std::string> &outputs,
                    const std::vector<std::string> &sources);

}  // namespace scalon_cmd

#endif
