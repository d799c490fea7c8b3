#pragma once
// Where the program keeps its files: the folder of its executable when that
// folder is writable (portable use), else the user's XDG folders.
#include <string>

namespace tolvar {

// Folder of the running executable, without a trailing separator.
std::string ExecutableFolder();
// Full path of the running executable.
std::string ExecutablePath();

// Folder for the settings file: ExecutableFolder() when writable, else
// $XDG_CONFIG_HOME/tolvar-scanner (created on demand).
std::string SettingsFolder();
// Folder for the upgrade log: ExecutableFolder() when writable, else
// $XDG_STATE_HOME/tolvar-scanner (created on demand).
std::string LogFolder();

// The chosen firmware file as stored in the settings: a bare file name means
// a file in the program's folder (whatever the current directory is).
std::string FirmwareFilePath(const std::string& stored);

// Test seam: makes every folder above (the executable's included) `folder`;
// an empty text restores the real folders.
void SetProgramFolderOverride(const std::string& folder);

}  // namespace tolvar
