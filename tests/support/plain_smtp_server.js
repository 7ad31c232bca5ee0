// An SMTP server without AUTH or STARTTLS, built on the smtp-server package (NODE_PATH points at
// its node_modules), that offers SMTPUTF8 unless --hide-smtputf8 yes is given. Prints
// "PORT <n>" when it listens; stores each message as <n>.eml in --out and appends each MAIL and
// RCPT it takes to envelope.log ("MAIL <address> <parameters>", "RCPT <address>"); ends when its
// standard input closes.
"use strict";
const fs = require("fs");
const path = require("path");
const { SMTPServer } = require("smtp-server");

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2)
    args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];

function logEnvelope(line) {
    fs.appendFileSync(path.join(args.out, "envelope.log"), line.trimEnd() + "\n", "utf8");
}

let count = 0;
const server = new SMTPServer({
    authOptional: true,
    disabledCommands: ["AUTH", "STARTTLS"],
    hideSMTPUTF8: args["hide-smtputf8"] === "yes",
    logger: false,
    onMailFrom(address, session, callback) {
        const params = Object.keys(address.args || {}).map((k) =>
            address.args[k] === true ? k : `${k}=${address.args[k]}`);
        logEnvelope(`MAIL ${address.address} ${params.join(" ")}`);
        callback();
    },
    onRcptTo(address, session, callback) {
        logEnvelope(`RCPT ${address.address}`);
        callback();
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
