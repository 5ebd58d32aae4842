// The update key of a release build: what self-updates must be signed with.
// Which key a program trusts is a choice of source file made by the build (the
// test build of korvel links testing/support/keys/update_test_key.cpp in its
// place), not a weak definition, which mingw cannot link when nothing
// overrides it.
#include "service/signature.h"

#ifndef KORVEL_UPDATE_PUBLIC_KEY
#error "KORVEL_UPDATE_PUBLIC_KEY must be set by the build"
#endif

namespace korvel::service {

std::string_view built_in_update_key() { return KORVEL_UPDATE_PUBLIC_KEY; }

}  // namespace korvel::service
