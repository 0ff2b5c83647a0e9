#pragma once
// How a failure of the SMB layer reads as a library failure. It lives here, on the side that
// calls both layers, so that the row types and their failure type stay free of the SMB client.

#include "models/models.h"
#include "smb/smb.h"

namespace tomekeep_core::fetch {

// The SMB layer's failure as the user sees it; never fills `location`.
models::TomekeepDbError db_error_from(smb::SmbError error);

}  // namespace tomekeep_core::fetch
