// The account's round mark: the first letter of its e-mail address, or a
// dot when signed out.
export interface AvatarProps {
  email?: string;
  large?: boolean;
}

export function Avatar({ email, large }: AvatarProps) {
  return <span className={large ? 'avatar avatar--large' : 'avatar'}>{email ? email.charAt(0).toUpperCase() : '·'}</span>;
}
