// getmeta, setmeta, setconfig, getvar, setvar, and the key=value parser they
// share with createblock.

#include "cmd/kuv/cmd/kuvcmd-meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/cli/flags.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvutil/kuvrpc.h"

namespace cmd {
namespace {

// A JSON file is read whole; beyond this it is refused rather than held.
constexpr size_t kMaxJsonFileBytes = 64 << 20;

// The file's bytes as given (no "~" expansion): "open <path>: <reason>" or
// "read <path>: <reason>", "input exceeds %d bytes" beyond max.
base::Result<std::string> readFileCapped(std::string_view path, size_t max) {
  // The copy gives open the terminating NUL that a string_view does not guarantee, and it also
  // serves for the error texts.
  const std::string p(path);
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoError("open " + p, errno);
  base::FdReader reader(fd.get());
  auto bytes = base::ReadAll(reader, max);
  if (!bytes) return base::Errorf("read {}: {}", p, bytes.error());
  return bytes;
}

}  // namespace

base::Result<> checkWireNumbers(const json::Value& v) {
  // Does a trial run of the JSON writer and throws the text away, keeping only its error. This
  // costs one extra serialization of the value, but the check then agrees with the writer by
  // construction.
  if (auto text = json::TryWrite(v); !text) return text.error();
  return base::Ok();
}

base::Result<json::Object> loadJSONFile(std::string_view path) {
  // Only a starting value to give the result a state; both branches assign it before it is read.
  base::Result<std::string> bytes = base::Error("");
  // Only the exact text "-" selects standard input; a file of that name can still be reached as
  // "./-". Both sources share the same size limit.
  if (path == "-") {
    auto in = InputReader();
    if (!in) return base::Errorf("reading from stdin: {}", in.error());
    bytes = base::ReadAll(**in, kMaxJsonFileBytes);
    if (!bytes) return base::Errorf("reading from stdin: {}", bytes.error());
  } else {
    bytes = readFileCapped(path, kMaxJsonFileBytes);
    if (!bytes) return base::Errorf("reading JSON file: {}", bytes.error());
  }
  // The file's numbers reach the host as they were written.
  auto m = json::Unmarshal<std::optional<json::Object>>(*bytes, json::ParseOptions{.KeepNumberText = true});
  if (!m) return base::Errorf("parsing JSON file: {}", m.error());
  if (!*m) return base::Error("JSON file must contain an object, not null");
  return std::move(**m);
}

// The merge is shallow. With {"a":{"x":1,"y":2}} in the file and a/x=5 on the command line,
// argMeta holds {"a":{"x":5}}, and that replaces the whole of "a", so "y" is gone. A null for a
// key the file lacks changes nothing, and the null itself is not carried into the result.
json::Object simpleMergeMeta(json::Object fileMeta, const json::Object& argMeta) {
  for (const auto& [key, value] : argMeta) {
    if (value.IsNull()) {
      fileMeta.erase(key);
    } else {
      fileMeta.insert_or_assign(key, value);
    }
  }
  return fileMeta;
}

json::Object filterMetaKeys(const json::Object& meta, const std::vector<std::string>& keys, bool clearPrefix) {
  json::Object out;
  for (const std::string& key : keys) {
    if (key.ends_with(":*")) {
      // For "term:*" the prefix is "term:", with the colon kept, and the base key is "term".
      // Keeping the colon stops a key such as "terminal" from matching.
      const std::string_view prefix = std::string_view(key).substr(0, key.size() - 1);
      const std::string_view baseKey = prefix.substr(0, prefix.size() - 1);
      if (clearPrefix) out.insert_or_assign(key, json::Value(true));
      if (auto it = meta.find(baseKey); it != meta.end()) out.insert_or_assign(it->first, it->second);
      // Relies on the object being sorted by key: all keys with the prefix stand together,
      // starting at lower_bound, so the loop can stop at the first one that does not match. In an
      // unordered map it would miss keys.
      for (auto it = meta.lower_bound(prefix); it != meta.end() && it->first.starts_with(prefix); ++it) {
        // Overlapping queries may select the same key more than once; assigning instead of
        // appending makes that harmless, as the value is the same each time.
        out.insert_or_assign(it->first, it->second);
      }
      continue;
    }
    auto it = meta.find(key);
    // An exact key always gets an entry, so the caller can see which of the requested keys were
    // absent. A wildcard that matches nothing adds no such null.
    out.insert_or_assign(key, it != meta.end() ? it->second : json::Value());
  }
  return out;
}

base::Result<std::pair<std::string, std::string>> parseKeyValue(std::string_view arg, bool remove) {
  if (remove) return std::pair<std::string, std::string>{std::string(arg), ""};
  // Only the first sign splits, so "A=b=c" gives key "A" and value "b=c", and "A=" gives an empty
  // value. A text that starts with "=" has its sign at index 0 and is refused for its empty key.
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos) {
    return base::Errorf("invalid KEY=VALUE format {} (= sign required)", base::Q(arg));
  }
  if (eq == 0) return base::Error("empty key not allowed");
  return std::pair<std::string, std::string>{std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))};
}

// newline is tested first, so it wins when both options are given. With neither, piped output
// stays exactly the stored value, while a terminal gets a line break before the prompt.
bool shouldPrintNewline(bool newline, bool noNewline, bool isTty) {
  if (newline) return true;
  return !noNewline && isTty;
}

// ---------------------------------------------------------------------------
// The commands.

namespace {

constexpr int64_t kMetaTimeoutMs = 2000;

// Built afresh for each call; callers keep the result in a local because the request functions
// take a pointer to it.
kuvrpc::RpcOpts metaOpts() { return kuvrpc::RpcOpts{.Timeout = kMetaTimeoutMs}; }

bool getMetaVerbose = false;
bool getMetaRaw = false;
bool getMetaClearPrefix = false;

// The host's meta map as it wrote it: through the endpoint rather than the
// typed call, whose decoding turns every number into a double, so the map's
// numbers print digit for digit. An absent map is null.
base::Result<json::Value> fetchMetaExact(const vornobj::ORef& oref) {
  // This path calls a method on the client directly, so the null check has to be made here, before
  // the dereference.
  if (!rpcClient) return base::Error("nil kuvrpc passed to kuvclient");
  const kuvrpc::RpcOpts opts = metaOpts();
  auto reply =
      rpcClient->SendRpcRequest("getmeta", json::RawMessage{json::Marshal(kuvrpc::CommandGetMetaData{oref})}, &opts);
  if (!reply) return reply.error();
  // An empty reply is not valid JSON and would fail in the parser, so it is turned into null
  // first.
  if (reply->empty()) return json::Value();
  auto meta =
      json::Unmarshal<std::optional<vornobj::MetaMapType>>(reply->bytes, json::ParseOptions{.KeepNumberText = true});
  if (!meta) return meta.error();
  if (!*meta) return json::Value();
  return json::Value(json::Object(std::move(**meta)));
}

base::Result<> getMetaRun(cli::Command&, const std::vector<std::string>& keys) {
  auto oref = resolveBlockArg();
  if (!oref) return oref.error();
  if (getMetaVerbose) WriteStderr("resolved-id: {}\n", oref->String());
  auto meta = fetchMetaExact(*oref);
  if (!meta) return base::Wrap(meta.error(), "getting metadata");
  // Stands in when the host has no meta map, so the key lookups below need no null case. It is
  // static because metaMap only refers to it.
  static const json::Object kNoMeta;
  const json::Object& metaMap = meta->IsObject() ? meta->AsObject() : kNoMeta;

  json::Value out;
  // The output takes one of three shapes. Without keys it is the whole map, or null if there is
  // none. One plain key gives the bare value, with null for an absent key because out starts as
  // null. Several keys, or a single one ending in ":*", give an object, even when only one key
  // matches.
  if (keys.empty()) {
    // metaMap refers into the value being moved from, so it must not be used after this line; the
    // other two branches read it but do not move.
    out = std::move(*meta);
  } else if (keys.size() == 1 && !keys[0].ends_with(":*")) {
    if (auto it = metaMap.find(keys[0]); it != metaMap.end()) out = it->second;
  } else {
    out = json::Value(filterMetaKeys(metaMap, keys, getMetaClearPrefix));
  }
  // Raw applies only when the result as a whole is a string, as with one plain key. Strings inside
  // an object keep their quotes, since the object is still printed as JSON.
  if (getMetaRaw && out.IsString()) {
    WriteStdout("{}\n", out.AsString());
    return base::Ok();
  }
  if (auto r = checkWireNumbers(out); !r) return base::Wrap(r.error(), "formatting metadata");
  return WriteJsonStdout(out);
}

std::string setMetaJsonFile;

base::Result<> setMetaRun(cli::Command&, const std::vector<std::string>& args) {
  json::Object fileMeta;
  if (!setMetaJsonFile.empty()) {
    auto loaded = loadJSONFile(setMetaJsonFile);
    if (!loaded) return loaded.error();
    fileMeta = std::move(*loaded);
  }
  auto argMeta = parseMetaSets(args);
  if (!argMeta) return argMeta.error();
  // The two cases treat null differently. Without keys from a file, a null argument stays in the
  // map and is sent to the host as null. With file keys it is consumed by the merge: a file
  // holding {"a":1} and the argument a=null leave an empty map.
  json::Object meta =
      fileMeta.empty() ? json::Object(std::move(*argMeta)) : simpleMergeMeta(std::move(fileMeta), *argMeta);
  // Checked after the merge, so it also catches a file whose keys were all removed by null
  // arguments, and it comes before any block is resolved.
  if (meta.empty()) return base::Error("no metadata keys specified");
  auto oref = resolveBlockArg();
  if (!oref) return oref.error();
  // Wrapped in a Value for the number check and unwrapped again below, which avoids copying the
  // map.
  json::Value wire(std::move(meta));
  if (auto r = checkWireNumbers(wire); !r) return base::Errorf("setting metadata: {}", r.error());
  kuvrpc::CommandSetMetaData data{.ORef = *oref, .Meta = vornobj::MetaMapType(std::move(wire.AsObject()))};
  const kuvrpc::RpcOpts opts = metaOpts();
  if (auto r = kuvclient::SetMetaCommand(rpcClient, data, &opts); !r) {
    return base::Errorf("setting metadata: {}", r.error());
  }
  WriteStdout("metadata set\n");
  return base::Ok();
}

base::Result<> setConfigRun(cli::Command&, const std::vector<std::string>& args) {
  // Settings are not tied to a block, so unlike setmeta this resolves none. An empty map cannot
  // arise here, because the command requires at least one argument and each one either adds a key
  // or fails.
  auto meta = parseMetaSets(args);
  if (!meta) return meta.error();
  json::Value wire(json::Object(std::move(*meta)));
  if (auto r = checkWireNumbers(wire); !r) return base::Wrap(r.error(), "setting config");
  kuvrpc::MetaSettingsType settings{.MetaMapType = vornobj::MetaMapType(std::move(wire.AsObject()))};
  const kuvrpc::RpcOpts opts = metaOpts();
  if (auto r = kuvclient::SetConfigCommand(rpcClient, settings, &opts); !r) {
    return base::Wrap(r.error(), "setting config");
  }
  WriteStdout("config set\n");
  return base::Ok();
}

std::string getVarFile;
bool getVarAll = false;
bool getVarNullTerminate = false;
bool getVarLocal = false;
bool getVarNewline = false;
bool getVarNoNewline = false;

base::Result<> getAllVariables(const std::string& zoneId) {
  kuvrpc::CommandVarData data{.ZoneId = zoneId, .FileName = getVarFile};
  const kuvrpc::RpcOpts opts = metaOpts();
  auto vars = kuvclient::GetAllVarsCommand(rpcClient, data, &opts);
  if (!vars) return base::Wrap(vars.error(), "getting variables");
  // The length is given explicitly because a view built from "\0" alone would stop at the NUL and
  // be empty. NUL-terminated records let a reader split variables whose values contain line
  // breaks.
  const std::string_view terminator = getVarNullTerminate ? std::string_view("\0", 1) : std::string_view("\n");
  for (const kuvrpc::CommandVarResponseData& v : *vars) WriteStdout("{}={}{}", v.Key, v.Val, terminator);
  return base::Ok();
}

base::Result<> getVarRun(cli::Command& cmd, const std::vector<std::string>& keys) {
  auto oref = resolveBlockArg();
  if (!oref) return oref.error();
  if (getVarAll) {
    // A key with --all is refused instead of ignored, so the caller does not take the full list
    // for a filtered one.
    if (!keys.empty()) return base::Error("cannot specify key with --all");
    return getAllVariables(oref->OID);
  }
  // The command spec sets no argument rule, because the allowed count depends on --all; it is
  // therefore checked here, after that case has returned.
  if (keys.size() != 1) {
    OutputHelpMessage(cmd);
    return base::Error("requires a key argument");
  }
  kuvrpc::CommandVarData data{.Key = keys[0], .ZoneId = oref->OID, .FileName = getVarFile};
  const kuvrpc::RpcOpts opts = metaOpts();
  auto resp = kuvclient::GetVarCommand(rpcClient, data, &opts);
  if (!resp) return base::Wrap(resp.error(), "getting variable");
  // A variable that does not exist prints nothing and reports no error, only exit status 1. A
  // script can thus tell it from a variable that exists with an empty value, which ends with
  // status 0.
  if (!*resp || !(*resp)->Exists) {
    exitCode = 1;
    return base::Ok();
  }
  WriteStdout("{}", (*resp)->Val);
  if (shouldPrintNewline(getVarNewline, getVarNoNewline, getIsTty())) WriteStdout("\n");
  return base::Ok();
}

std::string setVarFile;
bool setVarLocal = false;
bool setVarRemove = false;

base::Result<> setVarRun(cli::Command&, const std::vector<std::string>& args) {
  auto oref = resolveBlockArg();
  if (!oref) return oref.error();
  // Arguments are parsed and sent one at a time, not as a batch. If the third one is malformed or
  // refused, the first two have already been sent and are not rolled back.
  for (const std::string& arg : args) {
    auto kv = parseKeyValue(arg, setVarRemove);
    if (!kv) return kv.error();
    // With --remove the key is the whole argument and the value is empty; the Remove field tells
    // the host that this is not an assignment of an empty value.
    kuvrpc::CommandVarData data{
        .Key = kv->first, .Val = kv->second, .Remove = setVarRemove, .ZoneId = oref->OID, .FileName = setVarFile};
    const kuvrpc::RpcOpts opts = metaOpts();
    if (auto r = kuvclient::SetVarCommand(rpcClient, data, &opts); !r) {
      return base::Wrapf(r.error(), "setting variable {}", kv->first);
    }
  }
  return base::Ok();
}

constinit cli::LazyCommand getMetaCmd([] {
  return cli::CommandSpec{
      .Use = "getmeta [key...]",
      .Short = "get metadata for an entity",
      .Long = "Get metadata for an entity. Keys can be exact matches or patterns like 'name:*' to get all keys that "
              "start with 'name:'",
      .Args = cli::ArbitraryArgs(),
      .Needs = kNeedsHost,
      .RunE = getMetaRun,
  };
});

// Zero arguments are accepted by the parser because --json alone can supply the keys; setMetaRun
// refuses the call when neither source yields one.
constinit cli::LazyCommand setMetaCmd([] {
  return cli::CommandSpec{
      .Use = "setmeta [-b {blockid|blocknum|this}] [--json file.json] key=value ...",
      .Short = "set metadata for an entity",
      .Args = cli::MinimumNArgs(0),
      .Needs = kNeedsHost,
      .RunE = setMetaRun,
  };
});

constinit cli::LazyCommand setConfigCmd([] {
  return cli::CommandSpec{
      .Use = "setconfig",
      .Short = "set config",
      .Args = cli::MinimumNArgs(1),
      .Needs = kNeedsHost,
      .RunE = setConfigRun,
  };
});

constinit cli::LazyCommand getVarCmd([] {
  return cli::CommandSpec{
      .Use = "getvar [flags] [key]",
      .Short = "get variable(s) from a block",
      .Long = "Get variable(s) from a block. Without --all, requires a key argument.\n"
              "With --all, prints all variables. Use -0 for null-terminated output.",
      .Example = "  kuv getvar FOO\n  kuv getvar --all\n  kuv getvar --all -0",
      .Needs = kNeedsHost | kNeedsClientBlock,
      .RunE = getVarRun,
  };
});

// One argument is the minimum, so the loop in setVarRun runs at least once and success without
// output means that something was sent.
constinit cli::LazyCommand setVarCmd([] {
  return cli::CommandSpec{
      .Use = "setvar [flags] KEY=VALUE...",
      .Short = "set variable(s) for a block",
      .Long = "Set one or more variables for a block. \n"
              "Use --remove/-r to remove variables instead of setting them.\n"
              "When setting, each argument must be in KEY=VALUE format.\n"
              "When removing, each argument is treated as a key to remove.",
      .Example = "  kuv setvar FOO=bar BAZ=123\n  kuv setvar -r FOO BAZ",
      .Args = cli::MinimumNArgs(1),
      .Needs = kNeedsHost | kNeedsClientBlock,
      .RunE = setVarRun,
  };
});

}  // namespace

void registerGetMeta(cli::Command& root) {
  getMetaCmd->Flags().BoolVar(&getMetaVerbose, "verbose", "v", false, "output full metadata");
  getMetaCmd->Flags().BoolVar(&getMetaRaw, "raw", "", false, "output singleton string values without quotes");
  getMetaCmd->Flags().BoolVar(&getMetaClearPrefix, "clear-prefix", "", false,
                             "output the special clearing key for prefix queries");
  root.AddCommand(*getMetaCmd);
}

void registerSetMeta(cli::Command& root) {
  setMetaCmd->Flags().StringVar(&setMetaJsonFile, "json", "", "",
                               "JSON file containing metadata to apply (use '-' for stdin)");
  root.AddCommand(*setMetaCmd);
}

void registerSetConfig(cli::Command& root) { root.AddCommand(*setConfigCmd); }

void registerGetVar(cli::Command& root) {
  // The default "var" matches the one in registerSetVar. The two must stay equal, or a plain
  // getvar would look in a different file from the one a plain setvar wrote to.
  getVarCmd->Flags().StringVar(&getVarFile, "varfile", "", "var", "var file name");
  getVarCmd->Flags().BoolVar(&getVarAll, "all", "", false, "get all variables");
  getVarCmd->Flags().BoolVar(&getVarNullTerminate, "null", "0", false, "use null terminators in output");
  getVarCmd->Flags().BoolVar(&getVarLocal, "local", "l", false, "get variables local to block");
  getVarCmd->Flags().BoolVar(&getVarNewline, "newline", "n", false, "print newline after output");
  getVarCmd->Flags().BoolVar(&getVarNoNewline, "no-newline", "N", false, "do not print newline after output");
  root.AddCommand(*getVarCmd);
}

void registerSetVar(cli::Command& root) {
  setVarCmd->Flags().StringVar(&setVarFile, "varfile", "", "var", "var file name");
  setVarCmd->Flags().BoolVar(&setVarLocal, "local", "l", false, "set variables local to block");
  setVarCmd->Flags().BoolVar(&setVarRemove, "remove", "r", false, "remove the variable(s) instead of setting");
  root.AddCommand(*setVarCmd);
}

}  // namespace cmd
