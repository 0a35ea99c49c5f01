// The command line: the command tree, its parsing, and the dispatch of the
// chosen command to its operations. Returns the process exit status.
#pragma once

namespace qel::cli {

// 0 success (also help and version), 1 a command's error, 2 a command line
// the parser does not accept.
int run(int argc, char** argv);

}  // namespace qel::cli
