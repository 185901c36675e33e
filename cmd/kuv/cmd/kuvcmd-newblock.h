// Inside the command package only: the one "createblock" request that every
// command opening a block in the calling tab sends (view, edit, term,
// launch, web open, secret ui, run, ssh --new).
//
// The request always asks for a focused block in the calling tab; the
// caller reads the tab (getTabIdFromEnv) at the point its own checks put
// it, then hands it over with the block definition and the magnify flag.
#pragma once

#include <string>

#include "pkg/kuvrpc/kuvrpctypes_block.h"
#include "pkg/vornobj/metamap.h"
#include "pkg/vornobj/vornobj.h"

namespace cmd {

// {tabid, blockdef, magnified, focused: true}; nothing else is set.
kuvrpc::CommandCreateBlockData newBlockRequest(std::string tabId, vornobj::BlockDef blockDef, bool magnified);

// The same for a block definition that is only a meta map.
kuvrpc::CommandCreateBlockData newBlockRequest(std::string tabId, vornobj::MetaMapType meta, bool magnified);

// Adds "connection": the connection named in the client's token, when it
// names one; on the local machine the key stays absent.
void addTokenConnection(vornobj::MetaMapType& meta);

}  // namespace cmd
