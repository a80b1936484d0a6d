/* A PKCS#11 module that gives SoftHSM2 a PIN retry counter, as a smart card
 * has one: every call goes to the real module named by
 * KESTROVA_LOCKING_MODULE, except that wrong user PINs are counted. After the
 * first wrong PIN the token reports "count low", before the last try "final
 * try", and after KESTROVA_LOCKING_TRIES wrong PINs (default 3) it is locked:
 * every user login, even with the right PIN, answers CKR_PIN_LOCKED and the
 * token info carries CKF_USER_PIN_LOCKED. A right PIN before that resets the
 * count. The count lives in this process only, like a card's would live on
 * the card: a new process starts unlocked.
 *
 * SoftHSM2 has no retry counter of its own, and the page's locked-token
 * state must be reachable in tests without a physical card. */

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

static struct {
    pthread_mutex_t lock;
    void* library;
    CK_FUNCTION_LIST_PTR real;
    CK_FUNCTION_LIST list;
    unsigned long wrong;
    unsigned long tries;
} g = {.lock = PTHREAD_MUTEX_INITIALIZER, .tries = 3};

static CK_FLAGS pinFlags(void)
{
    if (g.wrong >= g.tries)
        return CKF_USER_PIN_LOCKED;
    CK_FLAGS flags = 0;
    if (g.wrong > 0)
        flags |= CKF_USER_PIN_COUNT_LOW;
    if (g.wrong + 1 == g.tries)
        flags |= CKF_USER_PIN_FINAL_TRY;
    return flags;
}

static CK_RV lockingGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    CK_RV rv = g.real->C_GetTokenInfo(slot, info);
    if (rv == CKR_OK && info) {
        pthread_mutex_lock(&g.lock);
        info->flags &= ~(CK_FLAGS)(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
        info->flags |= pinFlags();
        pthread_mutex_unlock(&g.lock);
    }
    return rv;
}

static CK_RV lockingLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                          CK_ULONG length)
{
    if (user != CKU_USER)
        return g.real->C_Login(session, user, pin, length);
    pthread_mutex_lock(&g.lock);
    if (g.wrong >= g.tries) {
        pthread_mutex_unlock(&g.lock);
        return CKR_PIN_LOCKED;
    }
    CK_RV rv = g.real->C_Login(session, user, pin, length);
    if (rv == CKR_PIN_INCORRECT) {
        ++g.wrong;
        if (g.wrong >= g.tries)
            rv = CKR_PIN_LOCKED;
    } else if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        g.wrong = 0;
    }
    pthread_mutex_unlock(&g.lock);
    return rv;
}

static CK_RV load(void)
{
    if (g.real)
        return CKR_OK;
    const char* path = getenv("KESTROVA_LOCKING_MODULE");
    if (!path || !*path)
        path = "/usr/lib/softhsm/libsofthsm2.so";
    const char* tries = getenv("KESTROVA_LOCKING_TRIES");
    if (tries && *tries) {
        long n = strtol(tries, NULL, 10);
        if (n >= 1 && n <= 100)
            g.tries = (unsigned long)n;
    }
    g.library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!g.library)
        return CKR_GENERAL_ERROR;
    CK_C_GetFunctionList getList = (CK_C_GetFunctionList)dlsym(g.library, "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR real = NULL;
    if (!getList || getList(&real) != CKR_OK || !real)
        return CKR_GENERAL_ERROR;
    g.real = real;
    g.list = *real;
    g.list.C_GetFunctionList = C_GetFunctionList;
    g.list.C_GetTokenInfo = lockingGetTokenInfo;
    g.list.C_Login = lockingLogin;
    return CKR_OK;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (!list)
        return CKR_ARGUMENTS_BAD;
    pthread_mutex_lock(&g.lock);
    CK_RV rv = load();
    pthread_mutex_unlock(&g.lock);
    if (rv != CKR_OK)
        return rv;
    *list = &g.list;
    return CKR_OK;
}
