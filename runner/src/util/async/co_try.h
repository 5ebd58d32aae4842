// TRY for coroutines: TRY/TRY_ASSIGN of util/result.h use `return`, which a
// coroutine cannot; these use `co_return`.
//
//   awaitable<Status> open() {
//     CO_TRY(co_await connect());
//     CO_TRY_ASSIGN(auto token, co_await bearer_token());
//     ...
//   }
#pragma once

#include "util/result.h"

#define KORVEL_CO_TRY_IMPL_(tmp, expr) \
  auto tmp = (expr);                   \
  if (!tmp.ok()) co_return ::korvel::Err(std::move(tmp).error())
// CO_TRY(expr): evaluates a Result<void>/Result<T>, co_returning its error on failure.
#define CO_TRY(expr) KORVEL_CO_TRY_IMPL_(KORVEL_TRY_CONCAT(korvel_co_try_, __LINE__), expr)
// CO_TRY_ASSIGN(lhs, expr): binds the value on success.
#define CO_TRY_ASSIGN(lhs, expr)                                          \
  KORVEL_CO_TRY_IMPL_(KORVEL_TRY_CONCAT(korvel_co_try_, __LINE__), expr); \
  lhs = std::move(KORVEL_TRY_CONCAT(korvel_co_try_, __LINE__)).value()
