#pragma once
// What the component's unit tests share: one SoftHSM2 token, home and COM
// registry for the whole test process (World), BSTR helpers, and the
// fixture that creates a component object through CoCreateInstance.

#include "common/com/Com.h"
#include "common/com/ComText.h"
#include "common/com/GpkiComponent.h"
#include "tests/helpers/TestHelpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace component_test {

using kestrova_test::TempFolder;

inline const char* const kModule = "/usr/lib/softhsm/libsofthsm2.so";
inline const char* const kPin = "123456";

// Runs a shell command; its standard output, and the exit status in status.
std::string run(const std::string& command, int* status = nullptr);

std::string shellQuote(const std::string& s);

// One token, home and registry for the whole test process (GnuTLS reads the
// PKCS#11 configuration once per process).
struct World {
    TempFolder root{"kestrova-component"};
    std::string token, home, exchange, registry;
    std::string rsaPem, ecPem, rsaDer64, ecDer64;
    bool ready = false;

    World();

    static std::string derBase64(const std::string& pem);
};

// Set once world() made the shared token: the tests that need a process of
// their own skip then.
extern bool worldMade;

World& world();

struct BstrFree {
    void operator()(OLECHAR* b) const { SysFreeString(b); }
};
using Bstr = std::unique_ptr<OLECHAR, BstrFree>;

Bstr bstr(const std::string& utf8);

std::string utf8(BSTR b);

// A BSTR result taken over and turned into UTF-8.
std::string take(BSTR b);

// Writes bytes to a file of the test folder and returns its path.
std::string dataFile(const std::string& name, const std::string& bytes);

std::string fromBase64(const std::string& b64);

class ComponentTest : public ::testing::Test {
  protected:
    IGpkiComponent* component = nullptr;

    void SetUp() override {
        ASSERT_TRUE(world().ready) << "make-test-token failed";
        CoInitialize(nullptr);
        component = create();
        ASSERT_NE(nullptr, component);
    }
    void TearDown() override {
        if (component)
            component->Release();
    }

    static IGpkiComponent* create() {
        void* object = nullptr;
        HRESULT hr =
            CoCreateInstance(CLSID_GpkiComponent, nullptr, CLSCTX_ALL, IID_IGpkiComponent, &object);
        EXPECT_EQ(S_OK, hr);
        return static_cast<IGpkiComponent*>(object);
    }

    LONG lastError(IGpkiComponent* c = nullptr) {
        LONG value = -1;
        EXPECT_EQ(S_OK, (c ? c : component)->get_lastError(&value));
        return value;
    }

    std::vector<std::string> enumCerts(LONG flags, HRESULT* outHr = nullptr) {
        VARIANT v;
        VariantInit(&v);
        HRESULT hr = component->GPKI_EnumCerts(flags, &v);
        if (outHr)
            *outHr = hr;
        std::vector<std::string> out;
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(VT_ARRAY | VT_VARIANT, v.vt);
            LONG lo = 0, hi = -1;
            SafeArrayGetLBound(v.parray, 1, &lo);
            SafeArrayGetUBound(v.parray, 1, &hi);
            for (LONG i = lo; i <= hi; ++i) {
                VARIANT item;
                VariantInit(&item);
                EXPECT_EQ(S_OK, SafeArrayGetElement(v.parray, &i, &item));
                EXPECT_EQ(VT_BSTR, item.vt);
                out.push_back(utf8(item.bstrVal));
                VariantClear(&item);
            }
        }
        VariantClear(&v);
        return out;
    }

    std::string textCall(HRESULT (IGpkiComponent::*method)(BSTR, LONG, BSTR*),
                         const std::string& cert, LONG flags, HRESULT* outHr = nullptr) {
        BSTR out = nullptr;
        HRESULT hr = (component->*method)(bstr(cert).get(), flags, &out);
        if (outHr)
            *outHr = hr;
        return take(out);
    }

    std::string pureSign(const std::string& pin, const std::string& data,
                         const std::string& codePage, LONG flags, LONG hashFlag,
                         HRESULT* outHr = nullptr, IGpkiComponent* c = nullptr) {
        BSTR out = nullptr;
        HRESULT hr = (c ? c : component)
                         ->GPKI_PureSign(bstr(pin).get(), bstr(data).get(), bstr(codePage).get(),
                                         flags, hashFlag, &out);
        if (outHr)
            *outHr = hr;
        return take(out);
    }
};

} // namespace component_test
