// The command line: the command tree, its parsing, and the dispatch of the
// chosen command to its operations. Returns the process exit status.
#pragma once

#include <iosfwd>

namespace qel::cli {

// 0 success (also help and version), 1 a command's error, 2 a command line
// the parser does not accept.
int run(int argc, char** argv);
// The same, with help, version and the refusals of the parser written to the
// given streams instead of standard output and error (the commands' own
// output still goes to standard output).
int run(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace qel::cli
