// Built only by the probes of connector/CMakeLists.txt, which pass when the compiler refuses it:
// the sharing record's state is reached only through its holder's withState, and a reader (a
// const holder) can't change it.
#include "connector/core/sharingstate.hpp"

size_t probe(connector::sharing& sh) {
#if defined(READ_STATE)
  return sh.st_.Guests.size();
#elif defined(CHANGE_THROUGH_READER)
  const connector::sharing& reader = sh;
  const base::Status cleared = reader.withState([](connector::sharingState& st) {
    st.Guests.clear();
    return true;
  });
  return cleared ? 0 : 1;
#else
  return sh.withState([](const connector::sharingState& st) { return st.Guests.size(); });
#endif
}
