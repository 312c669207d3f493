// A failure the user should read now, announced as an alert; nothing
// while there is none.
export interface ErrorAlertProps {
  text: string;
}

export function ErrorAlert({ text }: ErrorAlertProps) {
  if (!text) return null;
  return (
    <div className="error-strip" role="alert">
      {text}
    </div>
  );
}
