// Compiled by tsc --noEmit --strict (web.types): a page's use of the client
// must type-check against kestrova.d.ts, and misuse must not.

import {
    KestrovaClient, KestrovaError, ADVICE, VERSION, MAX_PARAMETER_TEXT, adviceFor, codesText, describeResult,
    encodeCall, decodeAnswer, splitList, loopbackPermission, DEFAULT_PORTS, type KestrovaAnswer,
} from "../kestrova.js";

async function page(pin: string): Promise<string> {
    const client = new KestrovaClient({
        ports: KestrovaClient.portsFromSearch("?ports=1,2,3") ?? DEFAULT_PORTS,
        timeoutMs: 30000,
        maxParameterText: MAX_PARAMETER_TEXT,
        onCall: ({ functionName, port, result, error, ms }) => {
            const line: string = `${functionName} ${port ?? "-"} ${result ?? error?.message} ${ms}`;
            void line;
        },
    });
    try {
        const echo: KestrovaAnswer = await client.echo();
        const certs: string[] = splitList((await client.call("GPKI_EnumCerts", { iFlags: 0 })).result);
        const signed = await client.call("GPKI_PureSign", {
            sOptPIN: pin, sData: certs[0] ?? "", signcodepage: "UTF-8", iFlags: 0x10, iHashFlag: 256, extra: true,
        });
        return `${echo.ServerVersion} ${signed.result ?? ""}`;
    } catch (e) {
        if (e instanceof KestrovaError) {
            const tries: number | null = e.triesLeft;
            const shown: string = `${e.advice} ${codesText(e.code, e.detail)} ${tries ?? ""} ${e.reason ?? ""}`;
            return shown;
        }
        throw e;
    } finally {
        const { released }: { released: boolean } = await client.release({ force: true, keepalive: true });
        void released;
    }
}

const texts: string[] = [ADVICE["63008"], adviceFor("61011", "63008", 2), describeResult(61204), VERSION,
    encodeCall({ FunctionName: "KestrovaEcho" })];
const answer: KestrovaAnswer = decodeAnswer("{}");
const permission: Promise<"granted" | "prompt" | "denied" | "unknown"> = loopbackPermission();
void page; void texts; void answer; void permission;

// @ts-expect-error nested values are not parameters
encodeCall({ nested: { a: 1 } });
// @ts-expect-error ports are numbers
new KestrovaClient({ ports: ["56366"] });
// @ts-expect-error release takes an options object
new KestrovaClient().release(true);
