#pragma once
// The value codecs at once, for the callers (and tests) that use several of
// them: the AES-256-CBC cipher, the store key, the value framing and the
// tree's Base64. New code includes the one header it needs.

#include "common/json/AesCbc.h"
#include "common/json/StoreKey.h"
#include "common/json/ValueBase64.h"
#include "common/json/ValueCipher.h"
#include "common/runtime/Base64.h"
