/*
 * Describes a firmware file for --info. ReadWhole checks and reads the file into memory and hands
 * it to ParseFirmwarePackage, whose result picks one of four kinds: unreadable, damaged package,
 * package or plain image. RunInfo builds a JSON object and a text for people from the same facts,
 * then writes one of them. Its exit code says whether the file is sound.
 */
#include "cli/file_info.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "dialog/readiness.h"
#include "job/upgrade_job.h"
#include "package/file_digest.h"
#include "package/package.h"

namespace tolvar {

namespace {

// Larger files are no firmware of these scanners; reading them whole would
// only cost memory.
constexpr int64_t kLargestFile = int64_t{1} << 30;

// 1 package, 0 plain, -1 unreadable, -2 damaged package (ParseFirmwarePackage).
int ReadWhole(const std::string& path, PackageTrailer& trailer, int64_t& size) {
  // Folders, devices and files over 1 GiB are refused before opening; size stays 0 when stat
  // fails.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestFile) return -1;
  size = st.st_size;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return -1;
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  // An empty file reads nothing and is still handed to the parser with zero bytes.
  const size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), in);
  std::fclose(in);
  // A short read, e.g. from a file that shrank after stat, counts as unreadable.
  if (got != bytes.size()) return -1;
  return ParseFirmwarePackage(bytes.data(), bytes.size(), &trailer, nullptr);
}

}  // namespace

int RunInfo(const CommandLine& cl, JsonLines* json) {
  const std::string& path = cl.infoFile;
  PackageTrailer trailer{};
  int64_t size = 0;
  const int read = ReadWhole(path, trailer, size);
  Json j = Json::object();
  j["file"] = path;
  j["size"] = size;
  // Every readable file gets a digest, damaged packages included; Sha256Hex reads the path a
  // second time.
  j["sha256"] = read == -1 ? std::string() : Sha256Hex(path);
  bool sound = false;
  std::string human;
  if (read == -1) {
    j["kind"] = "unreadable";
    human = path + ": cannot be read (missing, not a regular file, or larger than 1 GiB)\n";
  } else if (read == -2) {
    j["kind"] = "damaged package";
    j["crc_holds"] = false;
    human = path + ": a damaged firmware package: its check sum does not hold or its blocks do not fit the file\n";
  } else if (read == 1) {
    sound = true;
    j["kind"] = "package";
    j["version"] = TrailerText(trailer.version);
    j["release"] = TrailerText(trailer.release);
    j["engine"] = TrailerText(trailer.engine);
    j["products"] = TrailerText(trailer.product);
    j["especial"] = TrailerText(trailer.especial);
    j["crc_holds"] = true;
    Json blocks = Json::array();
    human = path + ": a firmware package\n  version:  " + j["version"].get<std::string>() + "\n  release:  " +
            j["release"].get<std::string>() + "\n  engine:   " + j["engine"].get<std::string>() +
            "\n  products: " + j["products"].get<std::string>() + "\n  especial: " +
            j["especial"].get<std::string>() + "\n  blocks:\n";
    // Blocks are taken until kMaxBlocks or the first entry of size 0, so an entry of size 0 ends
    // the list.
    for (int i = 0; i < kMaxBlocks && trailer.entries[i].size != 0; ++i) {
      const std::string name = TrailerText(trailer.entries[i].name);
      blocks.push_back(Json{{"name", name}, {"size", trailer.entries[i].size}});
      human += "    " + name + "  " + std::to_string(trailer.entries[i].size) + " bytes\n";
    }
    j["blocks"] = blocks;
    human += "  CRC:      holds\n";
  } else {
    j["kind"] = "plain";
    Json models = Json::array();
    std::string names;
    // Every model from SignatureModels is tried; each result of 0 or more adds that model, so one
    // image may name several.
    for (const std::string& model : SignatureModels()) {
      if (CheckPlainFirmware(path, model.c_str()) >= 0) {
        models.push_back(model);
        names += (names.empty() ? "" : ", ") + model;
      }
    }
    j["signatures"] = models;
    // A plain image is sound only when some signature matches; unreadable files and damaged
    // packages stay unsound.
    sound = !models.empty();
    human = path + ": a plain firmware image of " + std::to_string(size) + " bytes\n  signature of: " +
            (names.empty() ? std::string("no known product") : names) + "\n";
  }
  // The hash line is added only when a hash was taken, which leaves it out for unreadable files.
  if (!j["sha256"].get<std::string>().empty()) human += "  SHA-256:  " + j["sha256"].get<std::string>() + "\n";
  if (json) {
    j["sound"] = sound;
    json->Write("info", j);
  } else {
    // A file that cannot be read is an error, not a description.
    std::fputs(human.c_str(), read == -1 ? stderr : stdout);
  }
  return sound ? 0 : ToInt(ExitCode::NotReady);
}

}  // namespace tolvar
