// Sign-in, sign-out and the session of the admin server, and the audit
// trail's list. Sign-in and sign-out are answered on a read-only server too
// (there sign-out only clears the cookie: nothing can be written).
#pragma once

#include "router.h"

namespace qel::ui {

Handler login();          // POST /api/auth/login {name, password}
Handler logout();         // POST /api/auth/logout
Handler get_session();    // GET /api/auth/session
Handler list_audit();     // GET /api/audit

}  // namespace qel::ui
