// The client's encoding, answer decoding, messages and call handling, with
// Node's own test runner (node --test), no packages. The network is a fetch
// function of the test that answers as the service does; the browser tests
// (tests/integration/browser_test.py) run the same client against the real
// service.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import * as kestrova from "../kestrova.js";
import {
    KestrovaClient, KestrovaError, encodeCall, decodeAnswer, normaliseCall, describeResult, adviceFor,
    codesText, isErrorResult, splitList, encodeBase64, decodeBase64, ADVICE, RESULT_TEXTS, COMPONENT_TEXTS,
    MAX_PARAMETER_TEXT, VERSION,
} from "../kestrova.js";

const here = new URL(".", import.meta.url);

// The call inside a form body, as the service reads it.
function callOf(body) {
    assert.match(body, /^Parameter=[A-Za-z0-9%]*$/, "only the field, percent-encoded");
    const base64 = decodeURIComponent(body.slice("Parameter=".length));
    return JSON.parse(Buffer.from(base64, "base64").toString("utf8"));
}

function answerText(values) {
    const out = {};
    for (const [k, v] of Object.entries(values)) out[k] = Buffer.from(String(v), "utf8").toString("base64");
    return JSON.stringify(out);
}

// A service on some ports: answer(call, port) gives the answer's values, or
// throws to break the connection. Records every request.
function fakeService({ ports = [56366], answer }) {
    const requests = [];
    const fetch = async (url, init) => {
        const port = Number(new URL(url).port);
        const call = callOf(init.body);
        requests.push({ port, call, init });
        if (!ports.includes(port)) throw new TypeError("Failed to fetch");
        const values = await answer(call, port, init);
        if (values instanceof Response) return values;
        return new Response(answerText(values), { status: 200 });
    };
    return { fetch, requests };
}

test("the form body percent-encodes the Base64 text and carries the call as texts", () => {
    const cases = [
        // value, expectation on the body
        { value: "ü>>>>>?????王", note: "'+' and '/' in the Base64" },
        { value: "a+b=c & 100% /?#", note: "form specials inside the JSON" },
        { value: "", note: "empty text" },
        { value: "\u0000\u{1F600}", note: "NUL and a character outside the BMP" },
    ];
    for (const { value, note } of cases) {
        const body = encodeCall({ FunctionName: "x", value, n: 5, yes: true, gone: undefined, none: null });
        assert.ok(!/[+/=]/.test(body.slice("Parameter=".length)), `${note}: no raw + / = (${body})`);
        assert.deepEqual(callOf(body), { FunctionName: "x", value, n: "5", yes: "true" }, note);
    }
    const body = encodeCall({ v: ">>>>>?????" });
    assert.ok(body.includes("%2B") || body.includes("%2F"), "the alphabet's + and / are escaped");
});

test("nested values and non-objects are refused as argument errors", () => {
    for (const bad of [null, "text", [1, 2], 5]) {
        assert.throws(() => normaliseCall(bad), (e) => e instanceof KestrovaError && e.code === "argument");
    }
    for (const value of [{ a: 1 }, [1], new Date(0)]) {
        assert.throws(() => encodeCall({ value }), (e) => e instanceof KestrovaError && e.code === "argument");
    }
});

test("a lone surrogate is refused before sending, a pair is kept", () => {
    for (const value of ["\uD800", "a\uDC00b", "\uDE00\uD83D", "end\uD83D"]) {
        assert.throws(() => encodeCall({ FunctionName: "x", value }),
            (e) => e instanceof KestrovaError && e.code === "argument", JSON.stringify(value));
    }
    assert.throws(() => encodeCall({ ["k\uD800"]: "v" }), (e) => e.code === "argument");
    assert.equal(callOf(encodeCall({ value: "\uD83D\uDE00" })).value, "\u{1F600}");
});

test("answers decode as UTF-8; what is not an answer is an 'answer' error", () => {
    const decoded = decodeAnswer(answerText({ result: "王小明 ✓", SessionID: "ABCDEFGH_SID", empty: "" }));
    assert.deepEqual(decoded, { result: "王小明 ✓", SessionID: "ABCDEFGH_SID", empty: "" });
    assert.deepEqual(decodeAnswer('{"n": 5, "result": "MA=="}'), { n: 5, result: "0" });
    for (const text of ["", "not json", "[]", "null", '"text"', '{"result": "@@@"}']) {
        assert.throws(() => decodeAnswer(text), (e) => e instanceof KestrovaError && e.code === "answer", text);
    }
    assert.equal(decodeBase64(encodeBase64("Grüße 王")), "Grüße 王");
});

test("every code has advice that leads with what to do, and the message puts the codes after it", () => {
    const codes = [...Object.keys(RESULT_TEXTS), ...Object.keys(COMPONENT_TEXTS),
        "unreachable", "closed", "blocked", "timeout", "too-large", "http", "answer", "argument"];
    for (const code of codes) {
        assert.ok(ADVICE[code], `advice for ${code}`);
        assert.ok(!/^\(|^\d/.test(ADVICE[code]), `advice for ${code} begins with words`);
    }
    const message = describeResult("61011", "63019");
    assert.ok(message.startsWith(ADVICE["63019"]), message);
    assert.ok(message.endsWith("; 61011/63019)"), message);
    assert.equal(codesText("61204"), "61204");
    assert.equal(codesText("61011", "63008"), "61011/63008");
    assert.ok(describeResult("61234").includes("61234"), "an unknown code is still named");
});

test("a wrong PIN says how many tries are left; a locked token is said plainly", () => {
    const table = [
        { detail: "63008", tries: 2, has: /reports 2 tries left/ },
        { detail: "63008", tries: 1, has: /one more wrong PIN locks it/ },
        { detail: "63008", tries: 3, has: /does not tell how many tries are left/ },
        { detail: "63008", tries: null, has: /^Check the PIN and enter it again/ },
        { detail: "63008", tries: 0, has: /token is locked/ },
        { detail: "63009", tries: 0, has: /token is locked/ },
        { detail: "63009", tries: null, has: /token is locked/ },
    ];
    for (const { detail, tries, has } of table) {
        assert.match(adviceFor("61011", detail, tries), has, `${detail} with ${tries} tries`);
    }
});

test("the client opens the session, sends it back, hides data values and adds its defaults", async () => {
    const service = fakeService({
        answer: (call) => (call.FunctionName === "KestrovaEcho"
            ? { result: "0", SessionID: "ABCDEFGH_SID", ServerVersion: "1.0.22.0804", LibVersion: "1,6,3,10080" }
            : { result: "signature" }),
    });
    const client = new KestrovaClient({ fetch: service.fetch });
    const echo = await client.echo();
    assert.equal(echo.ServerVersion, "1.0.22.0804");
    assert.equal(client.sessionId, "ABCDEFGH_SID");
    assert.equal(client.port, 56366);
    await client.call("GPKI_PureSign", { sOptPIN: "1234", sData: "text", iFlags: 16 });
    const [first, second] = service.requests.map((r) => r.call);
    assert.equal(first.SessionId, undefined);
    assert.equal(first.PathID, kestrova.GPKI_ADAPTER_PATH_ID);
    assert.equal(first.minServerVersion, "1.0.0.0");
    assert.equal(second.SessionId, "ABCDEFGH_SID");
    assert.equal(second.sData_KestrovaHide, "true");
    assert.equal(second.iFlags, "16");
    const init = service.requests[1].init;
    assert.equal(init.method, "POST");
    assert.equal(init.headers["Content-Type"], "application/x-www-form-urlencoded");
    assert.equal(init.targetAddressSpace, "loopback");
});

test("ports are searched until one answers; after that a failure is never repeated elsewhere", async () => {
    let up = true;
    const service = fakeService({
        ports: [56406],
        answer: () => {
            if (!up) throw new TypeError("Failed to fetch");
            return { result: "0", SessionID: "S1_SID" };
        },
    });
    const client = new KestrovaClient({ fetch: service.fetch });
    await client.echo();
    assert.deepEqual(service.requests.map((r) => r.port), [56366, 56386, 56406]);
    up = false;
    await assert.rejects(client.call("GPKI_PureSign", { sData: "x" }), (e) => {
        assert.equal(e.code, "unreachable");
        assert.equal(e.reason, "closed");
        assert.match(e.message, /^Check that the signing service still runs/);
        return true;
    });
    assert.deepEqual(service.requests.slice(3).map((r) => r.port), [56406], "no other port was tried");
    // Back again: the next call searches anew and opens a new session.
    assert.equal(client.sessionId, null);
    up = true;
    await client.call("GPKI_PureSign", { sData: "x" });
    assert.deepEqual(service.requests.slice(4).map((r) => r.port), [56366, 56386, 56406]);
    assert.equal(service.requests.at(-1).call.SessionId, undefined, "no session of the stopped service is sent");
    assert.equal(client.sessionId, "S1_SID");

    const nobody = fakeService({ ports: [], answer: () => ({}) });
    const lost = new KestrovaClient({ fetch: nobody.fetch, ports: [1, 2] });
    await assert.rejects(lost.echo(), (e) => e.code === "unreachable" && e.reason === null &&
        e.message.startsWith("Start the signing service"));
});

test("after 61011 the client asks the component why, and after a PIN error how many tries are left", async () => {
    const table = [
        { lastError: "63008", count: "2", tries: 2, has: /reports 2 tries left/ },
        { lastError: "63008", count: "1", tries: 1, has: /one more wrong PIN/ },
        { lastError: "63009", count: "0", tries: 0, has: /token is locked/ },
        { lastError: "63019", count: null, tries: null, has: /could not sign/ },
    ];
    for (const { lastError, count, tries, has } of table) {
        const service = fakeService({
            answer: (call) => {
                switch (call.FunctionName) {
                case "get_lastError": return { result: lastError };
                case "GPKI_GetErrorPINCount": return { result: count };
                default: return { result: "61011", SessionID: "S_SID" };
                }
            },
        });
        const client = new KestrovaClient({ fetch: service.fetch });
        await assert.rejects(client.call("GPKI_VerifyPIN", { bPIN: "0000" }), (e) => {
            assert.equal(e.code, "61011");
            assert.equal(e.detail, lastError);
            assert.equal(e.triesLeft, tries);
            assert.match(e.advice, has);
            assert.ok(e.message.startsWith(e.advice), e.message);
            assert.ok(e.message.endsWith(`61011/${lastError})`), e.message);
            return true;
        });
        const asked = service.requests.map((r) => r.call.FunctionName);
        assert.equal(asked.includes("GPKI_GetErrorPINCount"), count !== null, asked.join(","));
    }
});

test("a call larger than the service takes is refused before it is sent, with the limit", async () => {
    const service = fakeService({ answer: () => ({ result: "0" }) });
    const client = new KestrovaClient({ fetch: service.fetch, maxParameterText: 1000 });
    await assert.rejects(client.call("GPKI_PureSign", { sData: "x".repeat(2000) }), (e) => {
        assert.equal(e.code, "too-large");
        assert.match(e.message, /^Choose a smaller text or file/);
        assert.match(e.message, /at most 1000 bytes/);
        return true;
    });
    assert.equal(service.requests.length, 0, "nothing was sent");
    // The limit counts the Base64 text the service reads, not its escapes.
    const sent = encodeBase64(JSON.stringify({
        sData: "a>?", FunctionName: "f", PathID: kestrova.GPKI_ADAPTER_PATH_ID, minServerVersion: "1.0.0.0",
        sData_KestrovaHide: "true",
    })).length;
    const over = new KestrovaClient({ fetch: service.fetch, maxParameterText: sent - 1 });
    await assert.rejects(over.call("f", { sData: "a>?" }), (e) => e.code === "too-large");
    const fits = new KestrovaClient({ fetch: service.fetch, maxParameterText: sent });
    await fits.call("f", { sData: "a>?" });
    assert.equal(service.requests.length, 1);
    assert.equal(MAX_PARAMETER_TEXT, 16 * 1024 * 1024);
    const big = new KestrovaClient({ fetch: service.fetch });
    await assert.rejects(big.call("f", { sData: "y".repeat(13 * 1024 * 1024) }),
        (e) => e.code === "too-large" && /at most 16 MiB, about 12 MiB of data/.test(e.message));
});

test("a call that gets no answer in time ends with 'timeout'; HTTP errors with 'http'", async () => {
    const hanging = async (url, init) => new Promise((resolve, reject) => {
        init.signal.addEventListener("abort", () => reject(Object.assign(new Error("aborted"), { name: "AbortError" })));
    });
    const slow = new KestrovaClient({ fetch: hanging, ports: [7], timeoutMs: 50 });
    await assert.rejects(slow.echo(), (e) => e.code === "timeout" && /did not answer in time/.test(e.message));

    const failing = fakeService({ answer: () => new Response("no", { status: 500 }) });
    const client = new KestrovaClient({ fetch: failing.fetch });
    await assert.rejects(client.echo(), (e) => e.code === "http" && /HTTP 500/.test(e.message));
});

test("calls of one client run one after the other", async () => {
    let running = 0, most = 0;
    const service = fakeService({
        answer: async () => {
            running++;
            most = Math.max(most, running);
            await new Promise((r) => setTimeout(r, 5));
            running--;
            return { result: "0", SessionID: "S_SID" };
        },
    });
    const client = new KestrovaClient({ fetch: service.fetch });
    await Promise.all([client.call("a"), client.call("b"), client.call("c")]);
    assert.equal(most, 1);
});

test("result codes, lists and ports from the address", () => {
    assert.equal(isErrorResult("61019"), true);
    assert.equal(isErrorResult("63008"), false, "component outcomes come only through get_lastError");
    assert.equal(isErrorResult("0"), false);
    assert.deepEqual(splitList("a;b;;c;"), ["a", "b", "c"]);
    assert.deepEqual(splitList(undefined), []);
    assert.deepEqual(KestrovaClient.portsFromSearch("?ports=57001, 57002,abc,70000,0"), [57001, 57002]);
    assert.equal(KestrovaClient.portsFromSearch("?other=1"), null);
    assert.throws(() => new KestrovaClient({ ports: [0] }), (e) => e.code === "argument");
});

test("the package names this client: version, exports and declarations agree with the module", () => {
    const pkg = JSON.parse(readFileSync(new URL("../package.json", here), "utf8"));
    assert.equal(pkg.type, "module");
    assert.equal(pkg.version, VERSION);
    assert.equal(pkg.exports["."].default, "./kestrova.js");
    assert.equal(pkg.exports["."].types, "./kestrova.d.ts");
    const changelog = readFileSync(new URL("../CHANGELOG.md", here), "utf8");
    assert.match(changelog, new RegExp(`^- \\*\\*${VERSION.replace(/\./g, "\\.")}\\*\\*`, "m"), "a changelog line for this version");
    const declarations = readFileSync(new URL("../kestrova.d.ts", here), "utf8");
    const declared = new Set([...declarations.matchAll(/^export (?:const|function|class) (\w+)/gm)].map((m) => m[1]));
    assert.deepEqual([...declared].sort(), Object.keys(kestrova).sort(), "every export is declared, nothing more");
});

test("the project README's table names every code with the advice the client gives", { skip: !readme() }, () => {
    const text = readme();
    for (const [code, advice] of Object.entries(ADVICE)) {
        const row = text.split("\n").find((line) => line.startsWith(`| \`${code}\` |`));
        assert.ok(row, `a row for ${code}`);
        assert.ok(row.includes(advice.replace(/\|/g, "\\|")), `the row of ${code} gives the client's advice`);
    }
});

// The repository's README, when the package lies in the repository.
function readme() {
    try {
        return readFileSync(new URL("../../README.md", here), "utf8");
    } catch (e) {
        return null;
    }
}
