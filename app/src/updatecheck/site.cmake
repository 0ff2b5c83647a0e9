# The maker's web site: the version file, the changelog, the download and donation pages.
# A build setting, never a user setting; the default is on a reserved domain that resolves
# nowhere, so a build made without choosing a site never calls out to a stranger's server.
set(TOMEKEEP_SITE "https://orvane.example" CACHE STRING
    "Base address of the web site (https only) that serves /tomekeep/version.txt")
string(REGEX REPLACE "/+$" "" TOMEKEEP_SITE_BASE "${TOMEKEEP_SITE}")
if(NOT TOMEKEEP_SITE_BASE MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/-]*)?$")
  message(FATAL_ERROR "TOMEKEEP_SITE must be an https:// address, got '${TOMEKEEP_SITE}'")
endif()
string(REGEX REPLACE "^https://([^/:]+).*$" "\\1" TOMEKEEP_SITE_HOST "${TOMEKEEP_SITE_BASE}")
