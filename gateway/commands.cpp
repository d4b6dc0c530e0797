#include "commands.h"

#include <string>

namespace velk::gateway {

CommandReply handleCommand(std::string_view verb, std::string_view, CommandPermission,
                           const std::map<int, canopen::DataSheet> &) {
    return {{{"ok", false}, {"error", "command '" + std::string(verb) + "' is not handled by this build"}}};
}

}  // namespace velk::gateway
