// Type declarations of kestrova.js, the page-side client of ARDEQKestrova.

/** The service's fixed ports, tried in this order. */
export const DEFAULT_PORTS: readonly number[];

/** The path identifier of the GPKI card adapter (the default adapter). */
export const GPKI_ADAPTER_PATH_ID: string;

/** What each service and adapter result code means ("61011": "..."). */
export const RESULT_TEXTS: Readonly<Record<string, string>>;

/** What each component outcome (62xxx, 63xxx) means, read after a 61011. */
export const COMPONENT_TEXTS: Readonly<Record<string, string>>;

/**
 * What a page tells its user for every code: the service's and adapter's
 * result codes, the component's outcomes and the client's own codes
 * ("unreachable", "closed", "blocked", "timeout", "too-large", "http",
 * "answer", "argument"). Each sentence leads with what to do.
 */
export const ADVICE: Readonly<Record<string, string>>;

/** The most Base64 text ("Parameter") one call may carry: 16 MiB. */
export const MAX_PARAMETER_TEXT: number;

/** This client's version, as in package.json. */
export const VERSION: string;

/** The client's own codes; every other code is a result code text ("61011"). */
export type KestrovaClientCode =
    | "unreachable" | "blocked" | "timeout" | "too-large" | "http" | "answer" | "argument";

export interface KestrovaErrorExtra {
    detail?: string | null;
    triesLeft?: number | null;
    reason?: string | null;
    advice?: string;
    functionName?: string | null;
    port?: number | null;
    answer?: KestrovaAnswer | null;
}

/** Raised for every failure a page should show. */
export class KestrovaError extends Error {
    constructor(code: string, message: string, extra?: KestrovaErrorExtra);
    readonly name: "KestrovaError";
    /** A result code ("61011", "61204", ...) or one of KestrovaClientCode. */
    code: KestrovaClientCode | string;
    /** The component's outcome after a 61011 ("63008"), else null. */
    detail: string | null;
    /**
     * After a wrong or locked PIN: what GPKI_GetErrorPINCount told (0 locked,
     * 1 final try, 2 count low, 3 the token reports no shortage), else null.
     */
    triesLeft: number | null;
    /** "closed" when a service that had answered before is gone; else null. */
    reason: string | null;
    /** The sentence for the user, without the codes. */
    advice: string;
    /** The advice, then the meaning and the codes ("...; 61011/63008)"). */
    message: string;
    functionName: string | null;
    port: number | null;
    answer: KestrovaAnswer | null;
}

/** A call's parameters: texts, numbers and booleans (sent as texts). */
export type KestrovaParameters = Record<string, string | number | boolean | null | undefined>;

/** A decoded answer: every Base64 value as its UTF-8 text. */
export interface KestrovaAnswer {
    result?: string;
    SessionID?: string;
    ServerVersion?: string;
    LibVersion?: string;
    [key: string]: unknown;
}

export interface KestrovaCallRecord {
    functionName: string;
    port: number | null;
    /** The result, shortened to 40 characters; null when the call failed. */
    result: string | null;
    error: KestrovaError | Error | null;
    ms: number;
}

export interface KestrovaClientOptions {
    /** Ports to try in order (default DEFAULT_PORTS). */
    ports?: readonly number[];
    /** "localhost" (default); the certificate also names 127.0.0.1. */
    host?: string;
    /** The adapter's path identifier (default GPKI_ADAPTER_PATH_ID). */
    pathId?: string;
    /** The oldest service the page accepts, four parts (default "1.0.0.0"). */
    minServerVersion?: string;
    /** The oldest adapter the page accepts (default: any). */
    minLibVersion?: string | null;
    /** Upper bound of one call in milliseconds (default 120000). */
    timeoutMs?: number;
    /** After a 61011, ask the component why (default true). */
    explainComponentErrors?: boolean;
    /** Keys whose values the service's debug log masks (default the data keys). */
    hideKeys?: readonly string[];
    /** The most Base64 text one call may carry (default MAX_PARAMETER_TEXT). */
    maxParameterText?: number;
    /** Called after each call, for an activity log; never sees parameters. */
    onCall?: ((record: KestrovaCallRecord) => void) | null;
    /** The fetch function (default globalThis.fetch). */
    fetch?: typeof fetch;
}

export class KestrovaClient {
    constructor(options?: KestrovaClientOptions);
    /** Ports from "?ports=a,b,c" of a page address, or null. */
    static portsFromSearch(search?: string): number[] | null;
    ports: number[];
    host: string;
    pathId: string;
    minServerVersion: string;
    minLibVersion: string | null;
    timeoutMs: number;
    explainComponentErrors: boolean;
    hideKeys: readonly string[];
    maxParameterText: number;
    /** The session the service gave (null before the first call, after release). */
    sessionId: string | null;
    /** The port that answered last (null before). */
    port: number | null;
    /** One call; calls of one client run one after the other. */
    call(functionName: string, parameters?: KestrovaParameters, options?: { keepalive?: boolean }): Promise<KestrovaAnswer>;
    /** KestrovaEcho: finds the service and opens the session. */
    echo(extra?: KestrovaParameters): Promise<KestrovaAnswer>;
    /** Ends the session; force for one opened in browser mode, keepalive for pagehide. */
    release(options?: { force?: boolean; keepalive?: boolean }): Promise<{ released: boolean }>;
    /** The component's outcome of its last method ("63008"), or null. */
    lastComponentError(): Promise<string | null>;
    /** Tries left before the token locks (0-3), or null. */
    pinTriesLeft(): Promise<number | null>;
}

/** UTF-8 text to Base64. */
export function encodeBase64(text: string): string;
/** Base64 to UTF-8 text. */
export function decodeBase64(text: string): string;
/** The call as a flat object of texts; nested values are refused ("argument"). */
export function normaliseCall(call: KestrovaParameters): Record<string, string>;
/** The form body: "Parameter=" and the percent-encoded Base64 of the JSON. */
export function encodeCall(call: KestrovaParameters): string;
/** The answer text decoded; KestrovaError "answer" when it is not one. */
export function decodeAnswer(text: string): KestrovaAnswer;
/** The sentence for the user, without codes. */
export function adviceFor(code: string | number, detail?: string | null, triesLeft?: number | null): string;
/** The codes as shown after the advice: "61011/63008". */
export function codesText(code: string | number, detail?: string | null): string;
/** The advice, then the meaning and the codes. */
export function describeResult(code: string | number, detail?: string | null, triesLeft?: number | null): string;
/** True when a "result" is one of the service's or adapter's codes. */
export function isErrorResult(result: unknown): boolean;
/** The items of a "cert;cert;" list answer. */
export function splitList(result: string | null | undefined): string[];
/** The browser's permission to reach the loopback address. */
export function loopbackPermission(): Promise<"granted" | "prompt" | "denied" | "unknown">;
