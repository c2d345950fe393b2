/* The end-to-end fixture: the simulator's side. */
#include "runner_with_simulator.h"

namespace e2e {

void RunnerWithSimulator::start_sim (const std::string &reasons)
{
  std::vector<std::string> argv{radar_sim_path (), "--bus", bus_->address ()};
  if (!reasons.empty ())
    argv.insert (argv.end (), {"--reasons", reasons});
  sim_ = std::make_unique<Child> (argv);
  ASSERT_TRUE (sim_->out ().find ("owned com.brov.Radar1", deadline_in ())) << sim_->err ().transcript ();
}

void RunnerWithSimulator::sim (const std::vector<std::string> &commands)
{
  for (const std::string &command : commands)
    sim_->send (command);
}

std::string RunnerWithSimulator::children_transcripts (bool with_output) const
{
  std::string text;
  for (Child *child : {runner_.get (), sim_.get ()})
    if (child != nullptr)
      text += (with_output ? child->out ().transcript () : std::string ()) + child->err ().transcript ();
  return text;
}

} // namespace e2e
