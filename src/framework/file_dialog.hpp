// Where the save dialog opens: the page names a file, in a folder or bare.
#pragma once

#include <string>

namespace orv::framework {

struct SaveDialogStart {
    std::string folder;
    std::string name;
};

// A default path with a folder that exists opens in that folder, with its last part as the name; a bare name,
// or a folder that is gone, opens in `home`. The program's working folder (a source tree, when it was started
// from one) is never where a save lands by chance.
SaveDialogStart save_dialog_start(const std::string& default_path, const std::string& home);

}  // namespace orv::framework
