// Data records of the file commands: the host's "file..." commands, the
// connection server's "remotefile..." commands and the host's block files.
//
// JSON: keys in declaration order. A key marked kOmitEmpty is left out when
// false, zero, "", an empty list or map, or an absent optional; a record held
// by value is always written; an unmarked absent optional (record, list or
// map) is written as null. Keys a record does not declare are ignored when
// reading. A null element of a list of FileInfo reads as an empty FileInfo.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/kuvrpc/streamtypes.h"

namespace kuvrpc {

struct FileOpts {
  int64_t MaxSize = 0;
  bool Circular = false;
  bool IJson = false;
  int64_t IJsonBudget = 0;
  bool Truncate = false;  // "remotewritefile": truncate before writing
  bool Append = false;    // "remotewritefile": append

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("maxsize", &FileOpts::MaxSize, o),
                        json::Field("circular", &FileOpts::Circular, o),
                        json::Field("ijson", &FileOpts::IJson, o),
                        json::Field("ijsonbudget", &FileOpts::IJsonBudget, o),
                        json::Field("truncate", &FileOpts::Truncate, o),
                        json::Field("append", &FileOpts::Append, o));
  }
};

// Information about one file. Mode holds the permission bits in its low nine
// bits and the type bits from the top (2^31 directory, 2^27 symbolic link,
// ...); ModeStr is its text form ("drwxr-xr-x").
struct FileInfo {
  std::string Path;  // path or URI; a connection server writes "~" for its home directory
  std::string Dir;
  std::string Name;
  std::string StatError;
  bool NotFound = false;
  std::optional<FileOpts> Opts;
  int64_t Size = 0;  // -1 for a directory from a connection server
  json::Object Meta;
  uint32_t Mode = 0;
  std::string ModeStr;
  int64_t ModTime = 0;  // milliseconds since the Unix epoch
  bool IsDir = false;
  bool SupportsMkdir = false;
  std::string MimeType;
  bool ReadOnly = false;

  static constexpr auto JsonFields() {
    using F = FileInfo;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("path", &F::Path), json::Field("dir", &F::Dir, o),
                        json::Field("name", &F::Name, o), json::Field("staterror", &F::StatError, o),
                        json::Field("notfound", &F::NotFound, o), json::Field("opts", &F::Opts, o),
                        json::Field("size", &F::Size, o), json::Field("meta", &F::Meta, o),
                        json::Field("mode", &F::Mode, o), json::Field("modestr", &F::ModeStr, o),
                        json::Field("modtime", &F::ModTime, o), json::Field("isdir", &F::IsDir, o),
                        json::Field("supportsmkdir", &F::SupportsMkdir, o),
                        json::Field("mimetype", &F::MimeType, o),
                        json::Field("readonly", &F::ReadOnly, o));
  }
};

struct FileDataAt {
  int64_t Offset = 0;
  int64_t Size = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("offset", &FileDataAt::Offset),
                        json::Field("size", &FileDataAt::Size, json::kOmitEmpty));
  }
};

// The argument of "fileinfo", "filecreate", "filewrite", "fileappend" and
// "remotewritefile".
struct FileData {
  std::optional<FileInfo> Info;  // the file addressed (its path)
  std::string Data64;            // content, standard Base64 with padding
  std::vector<FileInfo> Entries;
  std::optional<FileDataAt> At;  // where to write

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("info", &FileData::Info, o),
                        json::Field("data64", &FileData::Data64, o),
                        json::Field("entries", &FileData::Entries, o),
                        json::Field("at", &FileData::At, o));
  }
};

struct FileListOpts {
  bool All = false;
  int64_t Offset = 0;
  int64_t Limit = 0;

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("all", &FileListOpts::All, o),
                        json::Field("offset", &FileListOpts::Offset, o),
                        json::Field("limit", &FileListOpts::Limit, o));
  }
};

// The argument of "fileliststream".
struct FileListData {
  std::string Path;
  std::optional<FileListOpts> Opts;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &FileListData::Path),
                        json::Field("opts", &FileListData::Opts, json::kOmitEmpty));
  }
};

// The argument of "remotelistentries".
struct CommandRemoteListEntriesData {
  std::string Path;
  std::optional<FileListOpts> Opts;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &CommandRemoteListEntriesData::Path),
                        json::Field("opts", &CommandRemoteListEntriesData::Opts, json::kOmitEmpty));
  }
};

// One item of the "fileliststream" and "remotelistentries" streams.
struct CommandRemoteListEntriesRtnData {
  std::vector<kuvrpc::FileInfo> FileInfo;

  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("fileinfo", &CommandRemoteListEntriesRtnData::FileInfo, json::kOmitEmpty));
  }
};

struct FileCopyOpts {
  bool Overwrite = false;  // replace an existing destination
  bool Recursive = false;
  bool Merge = false;    // merge directories
  int64_t Timeout = 0;   // milliseconds

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("overwrite", &FileCopyOpts::Overwrite, o),
                        json::Field("recursive", &FileCopyOpts::Recursive, o),
                        json::Field("merge", &FileCopyOpts::Merge, o),
                        json::Field("timeout", &FileCopyOpts::Timeout, o));
  }
};

// The argument of "filecopy", "filemove", "remotefilecopy" and
// "remotefilemove".
struct CommandFileCopyData {
  std::string SrcUri;
  std::string DestUri;
  std::optional<FileCopyOpts> Opts;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("srcuri", &CommandFileCopyData::SrcUri),
                        json::Field("desturi", &CommandFileCopyData::DestUri),
                        json::Field("opts", &CommandFileCopyData::Opts, json::kOmitEmpty));
  }
};

// The argument of "filedelete" and "remotefiledelete"; "recursive" is always
// written.
struct CommandDeleteFileData {
  std::string Path;
  bool Recursive = false;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &CommandDeleteFileData::Path),
                        json::Field("recursive", &CommandDeleteFileData::Recursive));
  }
};

// The argument of "filestream": the host writes the file (or ByteRange of
// it, in ParseByteRange's form; empty means all) into StreamMeta's stream.
struct CommandFileStreamData {
  std::optional<FileInfo> Info;
  std::string ByteRange;
  kuvrpc::StreamMeta StreamMeta;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("info", &CommandFileStreamData::Info),
                        json::Field("byterange", &CommandFileStreamData::ByteRange, json::kOmitEmpty),
                        json::Field("streammeta", &CommandFileStreamData::StreamMeta));
  }
};

// The argument of "remotefilestream".
struct CommandRemoteFileStreamData {
  std::string Path;
  std::string ByteRange;
  kuvrpc::StreamMeta StreamMeta;

  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("path", &CommandRemoteFileStreamData::Path),
        json::Field("byterange", &CommandRemoteFileStreamData::ByteRange, json::kOmitEmpty),
        json::Field("streammeta", &CommandRemoteFileStreamData::StreamMeta));
  }
};

// The argument of "remotefilemultiinfo".
struct CommandRemoteFileMultiInfoData {
  std::string Cwd;
  std::optional<std::vector<std::string>> Paths;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("cwd", &CommandRemoteFileMultiInfoData::Cwd),
                        json::Field("paths", &CommandRemoteFileMultiInfoData::Paths));
  }
};

// A block file kept by the host. Opts is a value: written as {} when empty.
struct VornFileInfo {
  std::string ZoneId;
  std::string Name;
  FileOpts Opts;
  int64_t CreatedTs = 0;
  int64_t Size = 0;
  int64_t ModTs = 0;
  std::optional<json::Object> Meta;

  static constexpr auto JsonFields() {
    using V = VornFileInfo;
    return json::Fields(json::Field("zoneid", &V::ZoneId), json::Field("name", &V::Name),
                        json::Field("opts", &V::Opts), json::Field("createdts", &V::CreatedTs),
                        json::Field("size", &V::Size), json::Field("modts", &V::ModTs),
                        json::Field("meta", &V::Meta));
  }
};

// The argument of "vornfilereadstream".
struct CommandVornFileReadStreamData {
  std::string ZoneId;
  std::string Name;
  kuvrpc::StreamMeta StreamMeta;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("zoneid", &CommandVornFileReadStreamData::ZoneId),
                        json::Field("name", &CommandVornFileReadStreamData::Name),
                        json::Field("streammeta", &CommandVornFileReadStreamData::StreamMeta));
  }
};

}  // namespace kuvrpc
