// The readers of our own for the properties, HCL, dotenv and INI formats.
#include "internal/config/local_file.h"

namespace tarnvale::config {

namespace {
Result<FileLayer> notYet(std::string_view format) {
    return platform::Fail(platform::Err::Text(std::string(format) + ": format not supported yet"));
}
}  // namespace

Result<FileLayer> parsePropertiesConfig(std::string_view) {
    return notYet("properties");
}
Result<FileLayer> parseHCLConfig(std::string_view) {
    return notYet("hcl");
}
Result<FileLayer> parseDotenvConfig(std::string_view) {
    return notYet("dotenv");
}
Result<FileLayer> parseINIConfig(std::string_view) {
    return notYet("ini");
}

}  // namespace tarnvale::config
