// Everything of the async runtime layer in one include.
#pragma once

#include "util/async/blocking.h"
#include "util/async/broadcast.h"
#include "util/async/cancellation_token.h"
#include "util/async/channel.h"
#include "util/async/clock.h"
#include "util/async/co_try.h"
#include "util/async/mutex.h"
#include "util/async/notify.h"
#include "util/async/oneshot.h"
#include "util/async/runtime.h"
#include "util/async/rw_lock.h"
#include "util/async/select.h"
#include "util/async/timeout.h"
#include "util/async/watch.h"
