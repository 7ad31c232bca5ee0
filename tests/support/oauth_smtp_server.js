// An SMTP server that accepts XOAUTH2 logins with one user and one access token, built on the
// smtp-server package (NODE_PATH points at its node_modules). Prints "PORT <n>" when it listens;
// stores each message as <n>.eml in --out; ends when its standard input closes.
"use strict";
const fs = require("fs");
const path = require("path");
const { SMTPServer } = require("smtp-server");

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2)
    args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];

// --starttls-first 1: STARTTLS offered (with the package's own certificate) and every AUTH in
// clear text answered "538 Must issue a STARTTLS command first", PLAIN and LOGIN offered too.
const startTlsFirst = args["starttls-first"] === "1";

let count = 0;
const server = new SMTPServer({
    authMethods: startTlsFirst ? ["PLAIN", "LOGIN", "XOAUTH2"] : ["XOAUTH2"],
    allowInsecureAuth: !startTlsFirst,
    disabledCommands: startTlsFirst ? [] : ["STARTTLS"],
    logger: false,
    onAuth(auth, session, callback) {
        fs.appendFileSync(path.join(args.out, "auth.log"),
                          `${auth.method} ${auth.username} ${auth.accessToken}\n`);
        if (auth.username === args.user && auth.accessToken === args.token)
            return callback(null, { user: auth.username });
        // The refusal RFC 7628 describes: an error document, then the final reply.
        return callback(null, {
            data: { status: "401", schemes: "bearer", scope: "https://mail.example.test/" },
        });
    },
    onData(stream, session, callback) {
        const chunks = [];
        stream.on("data", (c) => chunks.push(c));
        stream.on("end", () => {
            count += 1;
            fs.writeFileSync(path.join(args.out, `${count}.eml`), Buffer.concat(chunks));
            callback();
        });
    },
});
server.listen(0, "127.0.0.1", () => {
    process.stdout.write(`PORT ${server.server.address().port}\n`);
});
process.stdin.on("end", () => server.close(() => process.exit(0)));
process.stdin.resume();
