// The upload of the queue's oldest local transaction to the store back end.
#pragma once

#include <memory>

#include "ostrel/sql.hpp"
#include "runtime/executor.hpp"
#include "state.hpp"

namespace quorvel::connector {

// Sends the oldest transaction's orders (each with its line items) and stock movements, one POST at a
// time, then completes the transaction (its entries leave the queue, skipped ones too; the target
// checkpoint goes to its maximum). Any failure leaves the whole transaction queued. No lease is held
// while a request is under way, so dropping the task at any await leaves the queue, the pool and the
// writer as they were.
runtime::Task<ostrel::client::Status> upload_data(std::shared_ptr<StoreConnectorState> state);

}  // namespace quorvel::connector
