// The command line: -opt value, -opt=value, one or two dashes, parsing stops at the first non-option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace conf {

struct Options {
    std::int64_t port = 8080;
    std::string binDir;
    std::string cacheDir;
    std::string host;
};

struct ParseOutcome {
    bool ok = true;
    std::string message;  // error text for standard error, empty for a help request
    std::string usage;    // set when !ok
};

std::string Usage(const std::string& program);
// args excludes the program path.
ParseOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args, Options& out);

}  // namespace conf
