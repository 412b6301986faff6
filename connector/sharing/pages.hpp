#pragma once
// The route table sharing hands each node of the daemon's: the claim and the feedback form of
// the front door, and the owner admin API's routes (claim.hpp, feedback.hpp, admin.hpp).

#include "connector/serving/routes.hpp"

namespace connector {

class sharingHost;

// The handlers refer to d, which must outlive every node that holds them: the daemon closes its
// nodes before it goes.
nodeRoutes sharingRoutes(sharingHost& d);

}  // namespace connector
