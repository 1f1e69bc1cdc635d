// The asset step of the local web service: fills the static folder ("static" of the data
// directory) from the default asset archive "static.zip" and then the branding archive
// "custom.zip" of the program directory, downloading the branding archive from the global
// setting `custom_url` (https only, verified) while it is absent.
//
// An archive is read whole and every member checked against its stored CRC-32 before a
// single file is written. Members land only below the static folder: names lose leading
// separators, drive letters, "." and ".." components; link members are not created; no link
// already in the folder is followed (every file is reached by openat from the folder, with
// O_NOFOLLOW). Messages go to the service logger "server".
//
// Threads: runs on the start-up thread before the service accepts requests; nothing else
// touches the archives or the static folder meanwhile, and no lock is taken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vclient/error.hpp"

namespace vclient::server {

// A file that is not a zip archive, or one whose member fails its CRC-32 or cannot be read.
class BadZipFile : public Error {
 public:
  using Error::Error;
};

// A folder of the static folder that cannot be made or opened (a link in the way included).
class AssetFolderError : public Error {
 public:
  using Error::Error;
};

// The most bytes that one archive may hold once unpacked, and the largest branding archive
// that a download keeps: beyond them the archive counts as corrupt.
inline constexpr std::uint64_t kMaxUnpackedAssetBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxCustomArchiveBytes = std::uint64_t{256} << 20;

// The components of an archive member's name that stay inside the target folder: "/" and
// "\" both separate, a drive letter ("C:") at the start, empty, "." and ".." components are
// dropped. Empty when nothing is left.
[[nodiscard]] std::vector<std::string> member_components(std::string_view name);

// The branding archive's path: "<program dir>/Resources/custom.zip" on macOS,
// "<program dir>/custom.zip" elsewhere. Looks at no file.
[[nodiscard]] std::string get_custom_path();

// Downloads the branding archive from the global setting `custom_url` into `path` when the
// setting holds an address; nothing (and no log) when it is absent, null or empty. Logs
// WARNING "downloading custom zipfile from %s"; an address that is not https, that cannot be
// reached, a status other than 2xx or a body over kMaxCustomArchiveBytes log ERROR "Unable
// to get custom zipfile: %s" and write nothing. The body is held whole before `path` is
// replaced atomically. Throws TransferError for a malformed address or a body broken off,
// IOError when `path` cannot be written, TypeError for a setting that is not text, and the
// configuration store's errors.
void get_custom_zipfile_from_url(const std::string& path);

// Unpacks "static.zip" of the program directory (else "Resources/static.zip"), then tests
// and unpacks the branding archive, into the static folder.
// Default archive: an IOError (unreadable, not writable) is logged at ERROR and ends the
// process: throws ExitRequest{1}. BadZipFile and AssetFolderError propagate, and the
// branding archive is then not looked at.
// Branding archive: WARNING "opening custom zipfile at %s", then "extracting custom
// zipfile" once every member passed; a BadZipFile logs ERROR "%s is not a zipfile or is
// corrupted", WARNING "removing %s" and deletes the file; an IOError ends the step silently.
// Throws AssetFolderError, and IOError when a bad archive cannot be deleted.
void extract_compressed_data();

// Extracts every member of the zip archive `filename` into the static folder, overwriting
// files of the same names. Nothing is written unless every member passed its CRC-32.
// Throws IOError (archive unreadable, a file not writable), BadZipFile, AssetFolderError.
void unzip(const std::string& filename);

// The asset step as the service's start-up runs it: the download when the branding archive
// is absent, then `extract_compressed_data`. Throws what they throw.
void run_asset_step();

}  // namespace vclient::server
