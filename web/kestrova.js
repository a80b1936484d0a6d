// kestrova.js: the page side of ARDEQKestrova, the local signing service.
//
// A dependency-free ES module. A page imports it, makes one client and calls
// the service's functions by name:
//
//   import { KestrovaClient } from "./kestrova.js";
//   const kestrova = new KestrovaClient();
//   const echo = await kestrova.echo();                 // opens the session
//   const sig = await kestrova.call("GPKI_PureSign", {
//       sOptPIN: pin, sData: "text", signcodepage: "UTF-8", iFlags: 0, iHashFlag: 0 });
//   console.log(sig.result);                            // Base64 signature
//   await kestrova.release();
//
// How a call travels: the call is a flat JSON object; its UTF-8 bytes are
// Base64-encoded and percent-encoded into the form field "Parameter" of an
// application/x-www-form-urlencoded POST to https://localhost:<port>/. The
// answer is a flat JSON object whose values are Base64 of UTF-8 texts. The
// first answer carries "SessionID"; every later call sends it back as
// "SessionId", so it reaches the same private adapter copy in the service.
//
// A form POST is a CORS "simple request": no preflight is needed, and the
// service answers with Access-Control-Allow-Origin set to the page's origin.
// Browsers that guard the loopback address (Chromium's Local Network Access)
// ask the user once per site; call from a user gesture (a click) the first
// time, and expect KestrovaError with code "blocked" when the user declines.

export const DEFAULT_PORTS = Object.freeze([56366, 56386, 56406]);

// The path table entry of the GPKI card adapter: sessions opened with it load
// GpkiCardAdapter.
export const GPKI_ADAPTER_PATH_ID = "5D21A7C94E3B4F08A6C2917E0B4D3F65";

// Result codes of the service and the adapter, and what they mean to a page.
export const RESULT_TEXTS = Object.freeze({
    "61001": "The service could not complete the request (no TLS information, a shared value it cannot decrypt, or an internal allocation failure).",
    "61003": "A number was expected.",
    "61004": "A required text was missing.",
    "61005": "A required key is missing or the function name is unknown.",
    "61009": "The service refused the adapter path.",
    "61011": "The cryptographic component reported an error.",
    "61012": "The service could not tell which site is calling (no Origin or Referer).",
    "61016": "A parameter the function needs is missing.",
    "61019": "The shared value store is full.",
    "61203": "The service is older than this page requires.",
    "61204": "The adapter is older than this page requires.",
    "61902": "The service could not load the adapter library.",
    "61904": "The request did not address the local host.",
    "61905": "The service could not create the cryptographic component.",
    "61906": "The adapter library is not usable (no entry point).",
    "61910": "The session belongs to another site.",
    "61911": "The service has no free session for this site now; other sites hold them all.",
    "61912": "The shared value channel belongs to another site.",
    "61913": "PIN attempts from this site are paused for a while after wrong PINs.",
    "61914": "The computer's administrator has not allowed this site to use the signing service.",
    "61915": "Every session of the service is busy with a call now.",
});

// The component's own outcomes, read with get_lastError after a 61011.
export const COMPONENT_TEXTS = Object.freeze({
    "62001": "a parameter is missing or malformed",
    "62003": "unknown hash selector",
    "62004": "unknown or contradictory flags",
    "62005": "a Base64 parameter does not decode",
    "62006": "the certificate does not parse",
    "62007": "the CMS text does not parse or has no such signer",
    "62008": "the token refused or failed to sign",
    "62009": "the encrypted message could not be built",
    "62010": "the message is not addressed to this token's key",
    "62011": "decryption failed",
    "62012": "the key type cannot be used for this",
    "62013": "the decrypted bytes are not text",
    "62014": "the input is too large",
    "62015": "a multi-part operation was not started",
    "62020": "the XML does not parse",
    "62021": "no signature with that Id in the XML",
    "62022": "the XML signature template lacks a required element",
    "62023": "an XML reference could not be digested",
    "62024": "the signature method does not fit the key",
    "62025": "the template lacks a digest value",
    "63001": "method not supported",
    "63002": "bad argument",
    "63003": "PKCS#11 module not allowed",
    "63004": "PKCS#11 module cannot be loaded",
    "63005": "no token present",
    "63006": "slot index out of range",
    "63007": "PIN required",
    "63008": "PIN incorrect",
    "63009": "PIN locked",
    "63010": "PIN empty or malformed",
    "63011": "no matching certificate on the token",
    "63012": "no private key for the certificate",
    "63013": "certificate cannot be decoded",
    "63014": "the certificate lacks the field",
    "63015": "bad Base64",
    "63016": "unknown code page or text it cannot hold",
    "63017": "unknown hash flag",
    "63018": "key type not supported",
    "63019": "signing failed",
    "63020": "encryption failed",
    "63021": "decryption failed",
    "63022": "input too large",
    "63023": "path outside the allowed folders",
    "63024": "file cannot be read or written",
    "63025": "token error",
    "63026": "out of memory",
});

// What a page tells its user for each outcome: what to do first, in a
// sentence; the codes follow in the message. Service and adapter codes,
// the component's outcomes (after a 61011), and the client's own codes.
const OPERATOR = "Tell the site's operator (the page sent a request the signing service cannot use).";
export const ADVICE = Object.freeze({
    "61001": "Try again. If it happens again, restart the signing service: it could not complete the request.",
    "61003": OPERATOR,
    "61004": OPERATOR,
    "61005": "Update the signing service, or tell the site's operator: the service does not know this function, or the page left out a required value.",
    "61009": OPERATOR,
    "61011": "Try again. If it fails again, tell the site's operator: the token's software reported an error.",
    "61012": "Reload the page and try again: the signing service could not tell which site is calling.",
    "61016": OPERATOR,
    "61019": "Try again later: the signing service's store of shared values is full.",
    "61203": "Install the newer signing service this page needs, then try again.",
    "61204": "Update the signing service (its card adapter is older than this page needs), then try again.",
    "61902": "Reinstall the signing service: it could not load its card adapter.",
    "61904": OPERATOR,
    "61905": "Reinstall the signing service: it could not start its cryptographic component.",
    "61906": "Reinstall the signing service: its card adapter is damaged.",
    "61910": "Reload the page and try again: the session it used belongs to another site.",
    "61911": "Close other pages that use the signing service, or try again later: other sites hold all its sessions.",
    "61912": "Choose another channel name: this one belongs to another site until its value times out.",
    "61913": "Wait a moment before entering the PIN again: after several wrong PINs the signing service pauses PIN attempts from this site.",
    "61914": "Ask your administrator to allow this site to use the signing service.",
    "61915": "Try again in a moment: the signing service is busy with other pages' card calls.",

    "62001": OPERATOR,
    "62003": OPERATOR,
    "62004": OPERATOR,
    "62005": OPERATOR,
    "62006": "Use another certificate: this one cannot be read.",
    "62007": "Check the signed message: it cannot be read, or it has no such signer.",
    "62008": "Check that the token is still connected, then try again: it could not sign.",
    "62009": "Try again with another recipient certificate: the encrypted message could not be made.",
    "62010": "Use the token the message was encrypted for: it is not addressed to this token's key.",
    "62011": "Use the token the message was encrypted for: it could not be decrypted.",
    "62012": "Choose another key: this key type cannot be used for this.",
    "62013": "The decrypted data is not text; the page must ask for it as bytes. " + OPERATOR,
    "62014": "Choose a smaller text or file: this one is too large for the token's software.",
    "62015": OPERATOR,
    "62020": "Check the XML document: it cannot be read.",
    "62021": OPERATOR,
    "62022": OPERATOR,
    "62023": "Check the files the XML document refers to: one of them could not be read.",
    "62024": "Choose a key that fits the document's signature method.",
    "62025": OPERATOR,

    "63001": "Update the signing service: it does not support this function.",
    "63002": OPERATOR,
    "63003": "Ask your administrator: this card driver is not allowed on this computer.",
    "63004": "Reinstall the card's driver software: it cannot be loaded.",
    "63005": "Insert the card (or connect the token), then try again.",
    "63006": "Choose another card reader: the chosen one does not exist.",
    "63007": "Enter the token's PIN, then try again.",
    "63008": "Check the PIN and enter it again: the token refused it.",
    "63009": "Have the token's PIN unlocked (with its unlock code or PUK, or by the card's issuer): the token is locked after too many wrong PINs and cannot sign until then.",
    "63010": "Enter the PIN: it is empty or too long.",
    "63011": "Insert the card that holds your certificate: this token has none that fits.",
    "63012": "Use the card the certificate belongs to: this token lacks its private key.",
    "63013": "Use another certificate: this one cannot be read.",
    "63014": "Use another certificate: this one lacks the field asked for.",
    "63015": OPERATOR,
    "63016": "Remove the characters the chosen code page cannot hold, or choose UTF-8.",
    "63017": OPERATOR,
    "63018": "Choose another key: this key type cannot be used for this.",
    "63019": "Check that the token is still connected, then try again: it could not sign.",
    "63020": "Encrypt less data, or use another certificate: the data is too long for the key.",
    "63021": "Use the token the data was encrypted for: it could not be decrypted.",
    "63022": "Choose a smaller text or file: this one is too large.",
    "63023": "Move the file into a folder the signing service may use (~/ARDEQKestrova unless configured otherwise).",
    "63024": "Check that the file exists and may be read or written there.",
    "63025": "Reconnect the token, then try again: it reported an error.",
    "63026": "Close other programs and try again: the signing service ran out of memory.",

    "unreachable": "Start the signing service on this computer and make sure this browser trusts its certificate, then try again.",
    "closed": "Check that the signing service still runs (start it again if not), then try again: it closed the connection without an answer.",
    "blocked": "Allow this site to reach devices on your local network (the icon left of the address, site settings), then try again.",
    "timeout": "Check the token (is it waiting for something, or still connected?), then try again: the signing service did not answer in time.",
    "too-large": "Choose a smaller text or file: the call is larger than the signing service accepts.",
    "http": "Restart the signing service, then try again: it answered in an unexpected way.",
    "answer": "Restart the signing service, then try again: its answer could not be read.",
    "argument": OPERATOR,
});

// The most "Parameter" text (the Base64 of the call) the service takes in
// one request; it closes the connection of a larger one without an answer.
export const MAX_PARAMETER_TEXT = 16 * 1024 * 1024;

// This client's version (package.json carries the same).
export const VERSION = "1.1.3";

// The releases answer no "result" of their own; anything there is not theirs.
const BUILT_IN_RELEASES = new Set(["kestrovarelease", "kestrovaforcerelease", "kestrovaclose"]);

// Every session opening must name the oldest service version the page
// accepts, in the service's four-part form.
const DEFAULT_MIN_SERVER_VERSION = "1.0.0.0";

// Values that are the user's documents rather than parameters: the service
// writes every request value into its debug log unless told to hide it.
const DEFAULT_HIDDEN_KEYS = Object.freeze(["sData", "strData", "srcData", "bstrXML", "value"]);

// Upper bound of one call. Signing on a real card can take seconds; a stuck
// call must still end.
const DEFAULT_TIMEOUT_MS = 120000;

// Raised for every failure a page should show. code is the result code text
// ("61011"), or one of "unreachable", "blocked", "timeout", "http", "answer",
// "argument". detail is the component's outcome (e.g. "63008") when known.
// reason: "closed" for an "unreachable" service that answered before (it
// stopped, or broke the connection off). triesLeft: after a wrong or locked PIN, what GPKI_GetErrorPINCount told
// (0 locked, 1 final try, 2 count low, 3 the token reports no shortage),
// else null. advice: the sentence for the user without the codes.
export class KestrovaError extends Error {
    constructor(code, message, extra = {}) {
        super(message);
        this.name = "KestrovaError";
        this.code = code;
        this.detail = extra.detail ?? null;
        this.triesLeft = extra.triesLeft ?? null;
        this.reason = extra.reason ?? null;
        this.advice = extra.advice ?? message;
        this.functionName = extra.functionName ?? null;
        this.port = extra.port ?? null;
        this.answer = extra.answer ?? null;
    }
}

// An error whose message is the advice for its code, with extra words and
// the codes after it.
function adviceError(code, extra = {}, more = "") {
    const key = extra.reason ?? code;
    const advice = (ADVICE[key] ?? "Try again.") + (more ? ` ${more}` : "");
    return new KestrovaError(code, advice, { ...extra, advice });
}

// --- encoding ----------------------------------------------------------------

function bytesToBase64(bytes) {
    let binary = "";
    const chunk = 0x8000;
    for (let i = 0; i < bytes.length; i += chunk) {
        binary += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    }
    return btoa(binary);
}

function base64ToBytes(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
}

// UTF-8 text to Base64 and back.
export function encodeBase64(text) {
    return bytesToBase64(new TextEncoder().encode(text));
}

export function decodeBase64(text) {
    return new TextDecoder("utf-8").decode(base64ToBytes(text));
}

function isWellFormedText(text) {
    if (typeof text.isWellFormed === "function") return text.isWellFormed();
    return !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(text);
}

// The call as the service expects it: a flat JSON object of texts. Numbers
// and booleans become texts ("true" and "false" count as 1 and 0 for number
// parameters); nested objects and arrays are refused, the service keeps a
// flat map only.
export function normaliseCall(call) {
    if (call === null || typeof call !== "object" || Array.isArray(call)) {
        throw new KestrovaError("argument", "A call must be an object of key/value pairs.");
    }
    const flat = {};
    for (const [key, value] of Object.entries(call)) {
        if (value === undefined || value === null) continue;
        if (typeof value === "object") {
            throw new KestrovaError("argument", `The value of "${key}" must be a text or a number.`);
        }
        const text = String(value);
        // A lone surrogate has no UTF-8 form: JSON.stringify would send it as
        // an escape that the service refuses by closing the connection, so it
        // is refused here with a message the page can show.
        if (!isWellFormedText(key) || !isWellFormedText(text)) {
            throw new KestrovaError("argument", `The text of "${key}" holds a lone surrogate (a broken character).`);
        }
        flat[key] = text;
    }
    return flat;
}

// The form body of a call: Parameter=<percent-encoded Base64 of the JSON>.
// encodeURIComponent turns "+", "/" and "=" into %2B, %2F and %3D, so form
// decoding cannot turn a "+" of the Base64 text into a blank.
export function encodeCall(call) {
    return "Parameter=" + encodeURIComponent(encodeBase64(JSON.stringify(normaliseCall(call))));
}

// The answer text: a flat JSON object of Base64 values, decoded to texts.
export function decodeAnswer(text) {
    let parsed;
    try {
        parsed = JSON.parse(text);
    } catch (e) {
        throw adviceError("answer", {}, "(The service's answer is not JSON.)");
    }
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) {
        throw adviceError("answer", {}, "(The service's answer is not a JSON object.)");
    }
    const answer = {};
    for (const [key, value] of Object.entries(parsed)) {
        if (typeof value !== "string") {
            answer[key] = value;
            continue;
        }
        try {
            answer[key] = decodeBase64(value);
        } catch (e) {
            throw adviceError("answer", {}, `(The answer's value "${key}" is not Base64.)`);
        }
    }
    return answer;
}

// What to tell the user about a result code and the component's outcome,
// without the codes: what to do first, then why.
export function adviceFor(code, detail = null, triesLeft = null) {
    const key = detail && String(detail) !== "0" && ADVICE[String(detail)] ? String(detail) : String(code);
    let text = ADVICE[key] ?? `Try again. If it fails again, tell the site's operator: the signing service answered ${code}.`;
    if (key === "63008" || key === "63009") text = pinAdvice(key, triesLeft);
    return text;
}

function pinAdvice(outcome, triesLeft) {
    if (outcome === "63009" || triesLeft === 0) return ADVICE["63009"];
    if (triesLeft === 1) return "Check the PIN carefully before you enter it again: the token refused it and reports this as the last try; one more wrong PIN locks it.";
    if (triesLeft === 2) return "Check the PIN and enter it again: the token refused it and reports 2 tries left before it locks.";
    if (triesLeft === 3) return "Check the PIN and enter it again: the token refused it. The token does not tell how many tries are left; most tokens lock after a few wrong PINs.";
    return ADVICE["63008"];
}

// The codes as a page shows them after the advice: "61011/63008".
export function codesText(code, detail = null) {
    return detail && String(detail) !== "0" ? `${code}/${detail}` : String(code);
}

// A readable text for a result code (and the component's outcome): the
// advice first, the meaning of the codes and the codes after it.
export function describeResult(code, detail = null, triesLeft = null) {
    const meaning = RESULT_TEXTS[String(code)] ?? `The service answered result ${code}.`;
    const outcome = detail && COMPONENT_TEXTS[String(detail)] ? `: ${COMPONENT_TEXTS[String(detail)]}` : "";
    return `${adviceFor(code, detail, triesLeft)} (${meaning.replace(/\.$/, "")}${outcome}; ${codesText(code, detail)})`;
}

// True when the answer's "result" is one of the service's or adapter's error
// codes rather than the function's own answer. The protocol has one "result"
// for both: a text answer that is exactly such a code (a shared value stored
// as "61019", say) cannot be told from the code and reads as the error.
export function isErrorResult(result) {
    return typeof result === "string" && Object.prototype.hasOwnProperty.call(RESULT_TEXTS, result);
}

// --- the client ----------------------------------------------------------------

export class KestrovaClient {
    // options:
    //   ports       the ports to try, in order (default 56366, 56386, 56406)
    //   host        "localhost" (the service's certificate also names 127.0.0.1)
    //   pathId      the adapter's path identifier (default: the GPKI card adapter)
    //   minServerVersion  the oldest service the page accepts, four parts
    //               (default "1.0.0.0"; the service refuses a call without one)
    //   minLibVersion     the oldest adapter the page accepts (default: any)
    //   timeoutMs   upper bound of one call
    //   explainComponentErrors  after a 61011, ask the component for its
    //               outcome (get_lastError) and put it into the error (default true)
    //   hideKeys    keys whose values the service's debug log must not show:
    //               each present one gets its "<key>_KestrovaHide" flag
    //               (default: the data keys sData, strData, srcData, bstrXML,
    //               value; PIN keys are masked by the service anyway)
    //   maxParameterText  the most Base64 text one call may carry (default
    //               MAX_PARAMETER_TEXT, the service's limit); a larger call is
    //               refused here with code "too-large" and never sent
    //   onCall      function({functionName, port, result, error, ms}) after each
    //               call, for a page's activity log (never sees parameters)
    //   fetch       the fetch function (default globalThis.fetch)
    constructor(options = {}) {
        this.ports = (options.ports && options.ports.length ? options.ports : DEFAULT_PORTS).map(Number);
        for (const p of this.ports) {
            if (!Number.isInteger(p) || p < 1 || p > 65535) {
                throw new KestrovaError("argument", `Not a port number: ${p}`);
            }
        }
        this.host = options.host ?? "localhost";
        this.pathId = options.pathId ?? GPKI_ADAPTER_PATH_ID;
        this.minServerVersion = options.minServerVersion ?? DEFAULT_MIN_SERVER_VERSION;
        this.minLibVersion = options.minLibVersion ?? null;
        this.timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
        this.explainComponentErrors = options.explainComponentErrors ?? true;
        this.hideKeys = options.hideKeys ?? DEFAULT_HIDDEN_KEYS;
        this.maxParameterText = options.maxParameterText ?? MAX_PARAMETER_TEXT;
        this.onCall = options.onCall ?? null;
        this.fetchFunction = options.fetch ?? globalThis.fetch.bind(globalThis);
        this.sessionId = null;
        this.port = null;       // the port that answered last
        this.queue = Promise.resolve();
    }

    // Ports as a page URL may carry them: "?ports=57001,57002,57003".
    static portsFromSearch(search = globalThis.location?.search ?? "") {
        const text = new URLSearchParams(search).get("ports");
        if (!text) return null;
        const ports = text.split(",").map((s) => Number(s.trim())).filter((n) => Number.isInteger(n) && n > 0 && n < 65536);
        return ports.length ? ports : null;
    }

    // One call; answers the decoded answer object. Calls of one client run one
    // after the other, as the session's adapter serves one call at a time.
    // options.keepalive lets the request outlive the page (pagehide handlers).
    call(functionName, parameters = {}, options = {}) {
        const run = () => this.callNow(functionName, parameters, Boolean(options.keepalive));
        const next = this.queue.then(run, run);
        this.queue = next.catch(() => undefined);
        return next;
    }

    // Detects the service and opens the session: answers the versions
    // ({ServerVersion, LibVersion, SessionID, result}).
    async echo(extra = {}) {
        return this.call("KestrovaEcho", extra);
    }

    // Ends the session (the service unloads the session's adapter copy).
    // force: also a session opened in browser mode. keepalive: for pagehide
    // handlers, lets the request outlive the page.
    async release({ force = false, keepalive = false } = {}) {
        if (!this.sessionId) return { released: false };
        const name = force ? "KestrovaForceRelease" : "KestrovaRelease";
        try {
            await this.call(name, {}, { keepalive });
        } finally {
            this.sessionId = null;
        }
        return { released: true };
    }

    async callNow(functionName, parameters, keepalive) {
        if (typeof functionName !== "string" || functionName === "") {
            throw new KestrovaError("argument", "A function name is required.");
        }
        const call = { ...normaliseCall(parameters ?? {}), FunctionName: functionName };
        if (this.pathId && call.PathID === undefined) call.PathID = this.pathId;
        if (this.minServerVersion && call.minServerVersion === undefined) call.minServerVersion = this.minServerVersion;
        if (this.minLibVersion && call.minLibVersion === undefined) call.minLibVersion = this.minLibVersion;
        if (this.sessionId && call.SessionId === undefined) call.SessionId = this.sessionId;
        for (const key of this.hideKeys) {
            if (call[key] !== undefined && call[`${key}_KestrovaHide`] === undefined) call[`${key}_KestrovaHide`] = "true";
        }

        const started = Date.now();
        let answer, port;
        try {
            const body = encodeCall(call);
            // The service takes at most so much Base64 text and closes the
            // connection of a larger call without an answer, which a page
            // could not tell from a stopped service: the size is known here.
            const base64Length = body.length - "Parameter=".length - 2 * countOf(body, "%");
            if (base64Length > this.maxParameterText) {
                throw adviceError("too-large", { functionName },
                    `(${sizeText(base64Length)} encoded; the signing service takes at most ` +
                    `${sizeText(this.maxParameterText)}, about ${sizeText(this.maxParameterText * 3 / 4)} of data.)`);
            }
            ({ answer, port } = await this.post(body, functionName, keepalive));
        } catch (error) {
            this.report(functionName, this.port, null, error, started);
            throw error;
        }
        if (answer.SessionID) this.sessionId = answer.SessionID;
        else if (!this.sessionId && call.SessionId) this.sessionId = call.SessionId;

        const result = answer.result;
        if (!BUILT_IN_RELEASES.has(functionName.toLowerCase()) && isErrorResult(result)) {
            let detail = null;
            let triesLeft = null;
            if (result === "61011" && this.explainComponentErrors && this.sessionId) {
                detail = await this.lastComponentError();
                if (detail === "63008" || detail === "63009") triesLeft = await this.pinTriesLeft();
            }
            if (["61009", "61203", "61204", "61902", "61905", "61906", "61911", "61914", "61915"].includes(result)) {
                // The session could not be opened: a later call starts anew.
                this.sessionId = null;
            }
            const error = new KestrovaError(result, describeResult(result, detail, triesLeft), {
                detail, triesLeft, advice: adviceFor(result, detail, triesLeft), functionName, port, answer,
            });
            this.report(functionName, port, result, error, started);
            throw error;
        }
        this.report(functionName, port, result, null, started);
        return answer;
    }

    // The component's outcome of its last method ("63008" ...), or null.
    async lastComponentError() {
        const result = await this.quietCall("get_lastError");
        return result && /^\d+$/.test(result) && result !== "0" ? result : null;
    }

    // The tries left before the token locks, as GPKI_GetErrorPINCount tells
    // (0-3), or null.
    async pinTriesLeft() {
        const result = await this.quietCall("GPKI_GetErrorPINCount");
        return result !== null && /^[0-3]$/.test(result) ? Number(result) : null;
    }

    // A call that explains another one: its failure is not reported.
    async quietCall(functionName) {
        try {
            const call = { FunctionName: functionName, PathID: this.pathId, SessionId: this.sessionId };
            const { answer } = await this.post(encodeCall(call), functionName, false);
            return typeof answer.result === "string" && !isErrorResult(answer.result) ? answer.result : null;
        } catch (e) {
            return null;
        }
    }

    // Posts to the known port, or finds one. A port is changed only while
    // none has answered yet: once the service is found, a failing call is
    // reported and never repeated elsewhere (it may have signed already).
    async post(body, functionName, keepalive) {
        const candidates = this.port ? [this.port] : this.ports;
        let lastError = null;
        for (const port of candidates) {
            try {
                const answer = await this.postTo(port, body, keepalive);
                this.port = port;
                return { answer, port };
            } catch (error) {
                lastError = error;
                if (error instanceof KestrovaError && error.code !== "unreachable") break;
            }
        }
        if (lastError instanceof KestrovaError && lastError.code === "unreachable" &&
            (await loopbackPermission()) === "denied") {
            lastError = adviceError("blocked", { port: lastError.port },
                "This browser does not let the page reach the signing service on this computer: " +
                "the permission to access devices on the local network was denied for this site.");
        }
        if (lastError instanceof KestrovaError) {
            lastError.functionName = functionName;
            throw lastError;
        }
        throw adviceError("unreachable", { functionName });
    }

    async postTo(port, body, keepalive) {
        const url = `https://${this.host}:${port}/`;
        const controller = typeof AbortController === "function" ? new AbortController() : null;
        const timer = controller ? setTimeout(() => controller.abort(), this.timeoutMs) : null;
        const init = {
            method: "POST",
            headers: { "Content-Type": "application/x-www-form-urlencoded" },
            body,
            mode: "cors",
            credentials: "omit",
            cache: "no-store",
            redirect: "error",
            keepalive,
            // Local Network Access: says that the page means to reach the
            // loopback address; browsers without it ignore the member.
            targetAddressSpace: "loopback",
        };
        if (controller) init.signal = controller.signal;
        let response;
        try {
            response = await this.fetchFunction(url, init);
        } catch (error) {
            if (error && error.name === "AbortError") {
                throw adviceError("timeout", { port }, `(${Math.round(this.timeoutMs / 1000)} s, https://${this.host}:${port}/)`);
            }
            if (this.port === port) {
                // Found before, gone now: it stopped or broke off. Its session
                // went with it; the next call looks for the service anew
                // (on any of the ports) and opens a new session.
                this.port = null;
                this.sessionId = null;
                throw adviceError("unreachable", { port, reason: "closed" }, `(https://${this.host}:${port}/)`);
            }
            throw adviceError("unreachable", { port },
                "If the browser asked for permission to reach devices on the local network, it must be allowed. " +
                `(https://${this.host}:${port}/)`);
        } finally {
            if (timer) clearTimeout(timer);
        }
        const text = await response.text();
        if (!response.ok) {
            throw adviceError("http", { port }, `(HTTP ${response.status})`);
        }
        return decodeAnswer(text);
    }

    report(functionName, port, result, error, started) {
        if (!this.onCall) return;
        try {
            this.onCall({ functionName, port, result: error ? null : summarise(result), error, ms: Date.now() - started });
        } catch (e) {
            // A page's logger must not break its calls.
        }
    }
}

function summarise(result) {
    if (result === undefined) return "(no result)";
    return result.length > 40 ? `${result.slice(0, 37)}...` : result;
}

function countOf(text, character) {
    let n = 0;
    for (let i = text.indexOf(character); i >= 0; i = text.indexOf(character, i + 1)) n++;
    return n;
}

function sizeText(bytes) {
    if (bytes < 1024 * 1024) return `${Math.floor(bytes)} bytes`;
    const value = bytes / (1024 * 1024);
    return `${value >= 10 ? String(Math.round(value)) : value.toFixed(1).replace(/\.0$/, "")} MiB`;
}

// Splits the list answer of GPKI_EnumCerts ("cert;cert;") into its items.
export function splitList(result) {
    return (result ?? "").split(";").filter((s) => s !== "");
}

// What a browser tells about its permission to reach the loopback address:
// "granted", "prompt", "denied", or "unknown" where it cannot tell.
export async function loopbackPermission() {
    if (!globalThis.navigator?.permissions?.query) return "unknown";
    for (const name of ["loopback-network", "local-network-access", "local-network"]) {
        try {
            const status = await navigator.permissions.query({ name });
            return status.state;
        } catch (e) {
            // Not a permission this browser knows; try the next name.
        }
    }
    return "unknown";
}
