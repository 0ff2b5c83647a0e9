#pragma once
// The SMB module's contract: the records and failure kinds (smb_error.h), the download
// diagnostics (fetch_diag.h) and the pooled downloads and listings (pool.h). Code outside
// the module needs nothing else.

#include "smb/fetch_diag.h"
#include "smb/pool.h"
#include "smb/smb_error.h"
