/* The radar service's D-Bus names and interface as the simulator and the test and benchmark services speak them. */
#pragma once

/* The plugin keeps its own copy of these names: it is built against the device, not against tools/. */
namespace radar_bus {

inline constexpr char kServiceName[] = "com.brov.Radar1";
inline constexpr char kObjectPath[] = "/com/brov/Radar1";
inline constexpr char kInterface[] = "com.brov.Radar1";
inline constexpr char kFailureStatus[] = "FailureStatus";
inline constexpr char kFailureSignal[] = "RadarFailure";
inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

/* One interface: the read-only "a{sv}" status and the "(isb)" change signal. */
inline constexpr char kIntrospection[] = R"(<node>
  <interface name="com.brov.Radar1">
    <property name="FailureStatus" type="a{sv}" access="read"/>
    <signal name="RadarFailure">
      <arg name="code" type="i"/>
      <arg name="name" type="s"/>
      <arg name="state" type="b"/>
    </signal>
  </interface>
</node>)";

} // namespace radar_bus
