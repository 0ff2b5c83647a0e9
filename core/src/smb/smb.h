#pragma once
// The SMB module's contract: the records and failure kinds (smb_error.h), the download
// diagnostics (fetch_diag.h) and the pooled downloads and listings (pool.h). Code outside
// the module needs nothing else and includes this header, not its parts; the client library,
// the sessions and their pool stay behind it (backend.h, pool_internal.h).

#include "smb/fetch_diag.h"
#include "smb/pool.h"
#include "smb/smb_error.h"
