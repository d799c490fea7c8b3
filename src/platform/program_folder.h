#pragma once
// Where the program keeps its files. An installed program (one with the
// data folder ../share/tolvar-scanner beside its bin folder) uses the user's
// XDG folders and never writes beside its executable. A program that is not
// installed (build folder, or its executable copied alone into a folder)
// keeps its files beside itself when that folder is writable (portable use),
// else it too uses the XDG folders.
#include <string>

namespace tolvar {

// Folder of the running executable, without a trailing separator.
std::string ExecutableFolder();
// Full path of the running executable.
std::string ExecutablePath();

// The installed data folder, <prefix>/share/tolvar-scanner for an executable
// in <prefix>/<bin folder>, when that folder exists; empty when the program
// is not installed.
std::string InstalledDataFolder();

// The user's data folder, $XDG_DATA_HOME/tolvar-scanner (default
// ~/.local/share/tolvar-scanner); only named, never created.
std::string UserDataFolder();

// A run's own folder for its settings file and upgrade log, given by
// TOLVAR_RUN_FOLDER (an absolute path, created when missing): the station
// gives each of its runs one. "" when unset.
std::string RunFolder();

// Folder for the settings file (RunFolder() when set, else)
// $XDG_CONFIG_HOME/tolvar-scanner (created on
// demand) when installed or when ExecutableFolder() is not writable, else
// ExecutableFolder().
std::string SettingsFolder();
// Folder for the upgrade log: as SettingsFolder() with $XDG_STATE_HOME.
std::string LogFolder();
// Folder for the upgrade record (upgrades.sqlite): as SettingsFolder() with
// $XDG_DATA_HOME, i.e. UserDataFolder() when that is used.
std::string RecordFolder();

// The chosen firmware file as stored in the settings: a bare file name means
// a file in the program's folder (whatever the current directory is).
std::string FirmwareFilePath(const std::string& stored);

// Test seam: makes `folder` the executable's folder; the other folders follow
// from it as they do from the real one. An empty text restores the real
// folder.
void SetProgramFolderOverride(const std::string& folder);

}  // namespace tolvar
