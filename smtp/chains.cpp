// Request chains: Open and Mail run several commands as one request. Each step is an ordinary
// command whose end comes back here through ChainNext instead of ending the request; the chain
// itself ends once, with the code of the first step that failed (ChainError).

#include "platform/exception.h"
#include "smtp/client_core.h"

namespace smtp {

namespace {

// The order in which pending steps run.
constexpr TSmtpStep kStepOrder[] = {
    TSmtpStep::stepConnect,  TSmtpStep::stepHelo,        TSmtpStep::stepEhlo,
    TSmtpStep::stepStartTls, TSmtpStep::stepAuth,        TSmtpStep::stepVrfy,
    TSmtpStep::stepMailFrom, TSmtpStep::stepRcptTo,      TSmtpStep::stepData,
    TSmtpStep::stepQuit,     TSmtpStep::stepCalcMsgSize, TSmtpStep::stepMailFromSize,
};

} // namespace

void TCustomSmtpClient::Open() {
    const std::uint32_t steps =
        auth_.type != TSmtpAuthType::smtpAuthNone
            ? StepBit(TSmtpStep::stepConnect) | StepBit(TSmtpStep::stepEhlo) |
                  StepBit(TSmtpStep::stepAuth)
            : StepBit(TSmtpStep::stepConnect) | StepBit(TSmtpStep::stepHelo);
    StartChain(TSmtpRequest::smtpOpen, steps);
}

void TCustomSmtpClient::Mail() {
    // Without recipients the chain could only open a transaction it cannot finish.
    if (commands_.rcptName.empty())
        throw SmtpException("RcptName list is empty");
    StartChain(TSmtpRequest::smtpMail, StepBit(TSmtpStep::stepMailFrom) |
                                           StepBit(TSmtpStep::stepRcptTo) |
                                           StepBit(TSmtpStep::stepData));
}

void TCustomSmtpClient::StartChain(TSmtpRequest rq, std::uint32_t steps) {
    if (isConnected_ && (steps & StepBit(TSmtpStep::stepConnect)))
        throw SmtpException("SMTP component already connected");
    RequireReady();
    activeRequest_ = rq;
    requestError_ = 0;
    pendingSteps_ = steps;
    lastStep_ = TSmtpStep::stepNone;
    chainError_ = 0;
    inChain_ = true;
    SetLastResponse("");
    ReplaceErrorMessage("");
    RunNextStep();
}

void TCustomSmtpClient::RunNextStep() {
    if (State() == TSmtpState::smtpAbort) {
        pendingSteps_ = 0;
        chainError_ = kErrAborted;
        requestError_ = kErrAborted;
        ReplaceErrorMessage("426 Operation aborted.");
    } else if (requestError_ != 0) {
        // An aborted EHLO must not fall back to HELO on a dropped connection; hence the else.
        if (lastStep_ == TSmtpStep::stepEhlo) {
            pendingSteps_ = StepBit(TSmtpStep::stepHelo);
        } else {
            chainError_ = requestError_;
            const bool quitPending = (pendingSteps_ & StepBit(TSmtpStep::stepQuit)) != 0 &&
                                     lastStep_ != TSmtpStep::stepQuit;
            pendingSteps_ = quitPending ? StepBit(TSmtpStep::stepQuit) : 0;
        }
    }
    chainNext_ = [this] { RunNextStep(); };

    for (TSmtpStep step : kStepOrder) {
        if (!(pendingSteps_ & StepBit(step)))
            continue;
        const bool first = lastStep_ == TSmtpStep::stepNone;
        lastStep_ = step;
        pendingSteps_ &= ~StepBit(step);
        try {
            if (first)
                RefuseChainValues(pendingSteps_ | StepBit(step));
            RunChainStep(step);
            return; // the step's own end calls us again
        } catch (const std::exception& e) {
            chainError_ = kErrInternal;
            requestError_ = kErrInternal;
            ReplaceErrorMessage("500 Internal client error " + platform::ExceptionClassName(e) +
                                ": \"" + e.what() + "\"");
        }
        break;
    }

    pendingSteps_ = 0;
    chainNext_ = nullptr;
    doneSignalled_ = false;
    FinishRequest(static_cast<std::uint16_t>(chainError_));
}

// Every caller value the steps put on the wire is checked before the first of them runs: a
// refusal half-way would leave the server with a transaction that nothing finishes.
void TCustomSmtpClient::RefuseChainValues(std::uint32_t steps) const {
    const auto runs = [steps](TSmtpStep step) { return (steps & StepBit(step)) != 0; };
    if ((runs(TSmtpStep::stepEhlo) || runs(TSmtpStep::stepHelo)) && !SignOn().empty())
        RefuseNulOrLineBreak(SignOn(), "SignOn");
    if (runs(TSmtpStep::stepAuth)) {
        if (const std::string refusal = LoginRefusal(); !refusal.empty())
            throw SmtpException(refusal);
    }
    if (runs(TSmtpStep::stepMailFrom) || runs(TSmtpStep::stepMailFromSize))
        RefuseNulOrLineBreak(commands_.fromName, "FromName");
    if (runs(TSmtpStep::stepRcptTo))
        RefuseBadRecipients();
}

void TCustomSmtpClient::RunChainStep(TSmtpStep step) {
    switch (step) {
    case TSmtpStep::stepConnect:
        Connect();
        return;
    case TSmtpStep::stepHelo:
        Helo();
        return;
    case TSmtpStep::stepEhlo:
        Ehlo();
        return;
    case TSmtpStep::stepAuth:
        Auth();
        return;
    case TSmtpStep::stepVrfy:
        Vrfy();
        return;
    case TSmtpStep::stepMailFrom:
        MailFrom();
        return;
    case TSmtpStep::stepRcptTo:
        RcptTo();
        return;
    case TSmtpStep::stepData:
        Data();
        return;
    case TSmtpStep::stepQuit:
        Quit();
        return;
    case TSmtpStep::stepCalcMsgSize:
        CalcMsgSize();
        return;
    case TSmtpStep::stepMailFromSize:
        MailFromSize();
        return;
    default:
        throw SmtpException("Step not supported by this client");
    }
}

} // namespace smtp
