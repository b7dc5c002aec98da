#pragma once
// The contact term's debug hook. The term holds it by shared ownership and
// calls it on the stepping thread; the defaults ask for nothing and ignore
// every report.

namespace quoril::contact {

struct ContactReport;
struct StepSizeReport;

class ContactObserver {
public:
    virtual ~ContactObserver() = default;

    // Whether the next report should carry copies of the stencils.
    virtual bool wants_stencils() { return false; }
    // One contact update (a new iterate).
    virtual void on_prepare(const ContactReport& /*report*/) {}
    // The step-size bounds of one line search.
    virtual void on_step_size(const StepSizeReport& /*report*/) {}
};

}  // namespace quoril::contact
