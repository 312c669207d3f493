// A launch in progress, step by step, or its failure with the way back.
import { LAUNCH_STEPS, type LaunchProgress, launchStep } from './sessionFlow';

export interface LaunchCardProps {
  launch: LaunchProgress;
  onBack(): void;
}

export function LaunchCard({ launch, onBack }: LaunchCardProps) {
  if (launch.phase === 'failed') {
    return (
      <div className="page sessions-launch card">
        <h2>会话启动失败</h2>
        <p className="warning">{launch.message}</p>
        <button type="button" className="button" onClick={onBack}>
          返回会话列表
        </button>
      </div>
    );
  }
  const current = launchStep(launch.phase);
  return (
    <div className="page sessions-launch card">
      <h2>正在启动 {launch.agentName}</h2>
      <p className="muted">{launch.message}</p>
      <ol className="sessions-launch__steps">
        {LAUNCH_STEPS.map((label, i) => (
          <li key={label} className={i < current ? 'done' : i === current ? 'active' : ''}>
            <span>{i < current ? '✓' : i + 1}</span> {label}
          </li>
        ))}
      </ol>
    </div>
  );
}
