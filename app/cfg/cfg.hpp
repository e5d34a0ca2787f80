// The configuration record: written during start-up only, read without a lock afterwards.
#pragma once

#include <string>
#include <string_view>

namespace conf {

struct cfg {
    std::string CacheDir;  // backups and thumbnails
    std::string BinDir;    // optimizer executables
    bool Debug = false;
};

// The single record of the process.
cfg& Cfg();

// Fills the defaults from the environment: CacheDir "/tmp", BinDir = GOPATH + "/src" cleaned,
// Debug when "kiv_debug" is non-empty.
void InitDefaults();
cfg Defaults(const char* gopath, const char* kivDebug);

// Lexical cleaning with forward-slash rules; backslashes are ordinary characters.
std::string CleanSlash(std::string_view path);

// &conf.cfg{CacheDir:"/tmp", BinDir:"src", Debug:false}
std::string GoSyntax(const cfg& c);

}  // namespace conf
